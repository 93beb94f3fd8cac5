/* Export macro of the toolkit support library (libqplatform). */
#ifndef QPLATFORM_EXPORT_H
#define QPLATFORM_EXPORT_H

#if defined(_WIN32)
#if defined(QPLATFORM_BUILDING)
#define QPLATFORM_API __declspec(dllexport)
#else
#define QPLATFORM_API __declspec(dllimport)
#endif
#else
/* Keeps the marked functions exported even under -fvisibility=hidden. */
#define QPLATFORM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
/* C linkage turns off name mangling, so C and C++ callers link to the same symbols. */
#define QPLATFORM_EXTERN_C_BEGIN extern "C" {
#define QPLATFORM_EXTERN_C_END }
#else
#define QPLATFORM_EXTERN_C_BEGIN
#define QPLATFORM_EXTERN_C_END
#endif

#endif
