// Small services for the ops and for extensions: copies of strings, the host's allocator, time, seeds, and accessors.
#pragma once

#include <dirent.h>

#include <ctime>

#include "vesk/base.h"

// The host's allocator. Failure ends the program, or gives null while VK_nomemok is set.
VESK_API void* Vesk_safesysmalloc(size_t size);
VESK_API void* Vesk_safesysrealloc(void* block, size_t size);
VESK_API void* Vesk_safesyscalloc(size_t count, size_t size);
VESK_API void Vesk_safesysfree(void* block);

// NUL-terminated copies, to be freed with Vesk_mfree.
VESK_API char* Vesk_savepv(const char* text);
VESK_API char* Vesk_savepvn(const char* text, STRLEN length);  // zeroes for a null text
VESK_API char* Vesk_savesvpv(SV* sv);
// The same, to be freed with Vesk_safesysfree.
VESK_API char* Vesk_savesharedpv(const char* text);
VESK_API char* Vesk_savesharedpvn(const char* text, STRLEN length);
VESK_API char* Vesk_savesharedsvpv(SV* sv);

VESK_API void Vesk_my_swabn(void* bytes, int length);  // reverses them
VESK_API void Vesk_repeatcpy(char* to, const char* from, I32 length, IV count);
// The host's formatting, but text that does not fit is fatal.
VESK_API int Vesk_my_snprintf(char* buffer, size_t size, const char* format, ...);
VESK_API int Vesk_my_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);
// The one check behind them: croaks with `overflow_panic` when the text does not fit a nonzero size. A host failure (a
// negative length) croaks as well, unless the caller asks to have it returned.
int checked_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments, const char* overflow_panic,
                      bool returns_failure = false);

// Warn about I/O in the wrong direction (`have` is '>' for an output handle) and on a closed or unopened handle.
VESK_API void Vesk_report_wrongway_fh(GV* gv, char have);
VESK_API void Vesk_report_evil_fh(GV* gv);

VESK_API void Vesk_init_tm(struct tm* time);
VESK_API void Vesk_mini_mktime(struct tm* time);  // normalises, knowing nothing of zones
// A new string (Vesk_malloc), or null.
VESK_API char* Vesk_my_strftime(const char* format, int sec, int min, int hour, int mday, int mon, int year, int wday,
                                int yday, int isdst);

// The bits of VK_unicode.
namespace UnicodeOption {
inline constexpr U32 STDIN = 0x01;
inline constexpr U32 STDOUT = 0x02;
inline constexpr U32 STDERR = 0x04;
inline constexpr U32 STANDARD = STDIN | STDOUT | STDERR;
inline constexpr U32 INPUT = 0x08;
inline constexpr U32 OUTPUT = 0x10;
inline constexpr U32 OPENED = INPUT | OUTPUT;
inline constexpr U32 ARGV = 0x20;
inline constexpr U32 IF_LOCALE = 0x40;  // the others count only under a UTF-8 locale
inline constexpr U32 DECODE_ARGV = 0x80;
inline constexpr U32 CHECK_CACHE = 0x100;
inline constexpr U32 DEFAULT = STANDARD | OPENED | IF_LOCALE;
inline constexpr U32 ALL = 0x1ff;
}  // namespace UnicodeOption
VESK_API U32 VK_unicode;
VESK_API U32 Vesk_parse_unicode_opts(const char** cursor);

VESK_API U32 Vesk_seed();
VESK_API UV Vesk_get_hash_seed();

VESK_API bool Vesk_getcwd_sv(SV* sv);
// Sets $DB::sub for a call of cv. `called` is the stack item that named it; null for a goto.
VESK_API void Vesk_get_db_sub(SV** called, CV* cv);
// The pattern that sv is or refers to, or null.
VESK_API REGEXP* Vesk_get_re_arg(SV* sv);

VESK_API void* Vesk_get_context();
VESK_API void Vesk_set_context(void* context);
VESK_API const char* const* Vesk_get_op_names();
VESK_API const char* const* Vesk_get_op_descs();
VESK_API const char* Vesk_get_no_modify();
VESK_API const U32* Vesk_get_opargs();
VESK_API OpFunction* Vesk_get_ppaddr();
VESK_API I32 Vesk_my_fflush_all();
VESK_API int Vesk_my_socketpair(int domain, int type, int protocol, int fds[2]);
VESK_API int Vesk_my_dirfd(DIR* dir);

// There is one interpreter and one thread, so these have nothing to do.
VESK_API void Vesk_sv_nosharing(SV* sv);
VESK_API bool Vesk_sv_destroyable(SV* sv);
VESK_API void Vesk_reentrant_size();
VESK_API void Vesk_reentrant_init();
VESK_API void Vesk_reentrant_free();
VESK_API void* Vesk_reentrant_retry(const char* function, ...);
