/* Export and linkage markers of the platform layers' public headers.
 * Every library builds with hidden symbols; a declaration marked PLATFORM_API
 * is part of the exported C interface of the library that defines it. */
#ifndef PLATFORM_API_H
#define PLATFORM_API_H

#define PLATFORM_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define PLATFORM_BEGIN_DECLS extern "C" {
#define PLATFORM_END_DECLS }
#define PLATFORM_NOEXCEPT noexcept
#else
#define PLATFORM_BEGIN_DECLS
#define PLATFORM_END_DECLS
#define PLATFORM_NOEXCEPT
#endif

#endif
