/* Export and linkage markers of every public C header of the project: the
 * engine's, libkorvun's and the platform layers'. Every library builds with
 * hidden symbols; a declaration marked IXO_API is part of the exported C
 * interface of the library that defines it. Installed as <ixo/c_api.h> with
 * the headers that include it. */
#ifndef IXO_C_API_H
#define IXO_C_API_H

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
