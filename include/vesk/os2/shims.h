// Calls of the runtime library whose OS/2 behaviour the interpreter needs to differ. Results and errno are the usual.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <cstdio>

#include "vesk/base.h"

// These know the device names, and carry a file's OS/2 attributes in the high bits of its mode.
VESK_API int os2_stat(const char* path, struct stat* status);
VESK_API int os2_fstat(int fd, struct stat* status);
VESK_API int os2_chmod(const char* path, int mode);

// These accept trailing slashes.
VESK_API int my_mkdir(const char* path, int mode);
VESK_API int my_rmdir(const char* path);

// The operation is made of LOCK_SH, LOCK_EX, LOCK_NB and LOCK_UN. Only regular files can be locked.
VESK_API int my_flock(int fd, int operation);

// Creates an empty file under TMP or TEMP and returns its name: in the buffer (of PATH_MAX bytes), or from malloc.
VESK_API char* my_tmpnam(char* buffer);
// A stream on a new file that has no name.
VESK_API FILE* my_tmpfile();

// The enumeration yields only user 0 unless USE_VESK_PWENT is 0. No record has an empty password field.
VESK_API void my_setpwent();
VESK_API void my_endpwent();
VESK_API passwd* my_getpwent();
VESK_API passwd* my_getpwuid(uid_t user);
VESK_API passwd* my_getpwnam(const char* name);

// As "%.*g", with "inf", "-inf" and "nan". The buffer needs room for the digits and 9 more bytes.
VESK_API char* gcvt_os2(double value, int digits, char* buffer);
