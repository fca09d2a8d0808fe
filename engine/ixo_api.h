/* Export and linkage markers shared by every public header of the engine.
 * Everything is hidden by default; a declaration marked IXO_API is part of the
 * exported C interface of the library that compiles it. */
#ifndef IXO_API_H
#define IXO_API_H

#define IXO_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define IXO_BEGIN_DECLS extern "C" {
#define IXO_END_DECLS }
#define IXO_NOEXCEPT noexcept
#else
#define IXO_BEGIN_DECLS
#define IXO_END_DECLS
#define IXO_NOEXCEPT
#endif

#endif
