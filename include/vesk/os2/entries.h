// OS/2 entry points that are resolved on first use, through a table that extensions share, and the loader under it.
#pragma once

#include <netdb.h>

#include "vesk/base.h"

// The address of a row's entry. One that cannot be resolved croaks if fail is set, and is null otherwise.
VESK_API void* loadByOrdinal(int row, int fail);
VESK_API void* loadModule(const char* name, int fail);
VESK_API void** const pExtFCN;  // the entries resolved so far, by row

// The TCP/IP stack's enumerations. They croak when the stack is missing.
VESK_API hostent* os2_gethostent();
VESK_API netent* os2_getnetent();
VESK_API protoent* os2_getprotoent();
VESK_API servent* os2_getservent();
VESK_API void os2_sethostent(int stay_open);
VESK_API void os2_setnetent(int stay_open);
VESK_API void os2_setprotoent(int stay_open);
VESK_API void os2_setservent(int stay_open);
VESK_API void os2_endhostent();
VESK_API void os2_endnetent();
VESK_API void os2_endprotoent();
VESK_API void os2_endservent();

// The base name of an extension's DLL, from a reference to the parts of its module's name. The text is static.
VESK_API char* mod2fname(SV* parts);

namespace os2 {

inline constexpr auto& gethostent = os2_gethostent;
inline constexpr auto& getnetent = os2_getnetent;
inline constexpr auto& getprotoent = os2_getprotoent;
inline constexpr auto& getservent = os2_getservent;
inline constexpr auto& sethostent = os2_sethostent;
inline constexpr auto& setnetent = os2_setnetent;
inline constexpr auto& setprotoent = os2_setprotoent;
inline constexpr auto& setservent = os2_setservent;
inline constexpr auto& endhostent = os2_endhostent;
inline constexpr auto& endnetent = os2_endnetent;
inline constexpr auto& endprotoent = os2_endprotoent;
inline constexpr auto& endservent = os2_endservent;

// A null name is this library. The mode is ignored.
void* dlopen(const char* name, int mode);
void* dlsym(void* module, const char* name);
// The text of the last failure, or null. Reading it clears it.
char* dlerror();
// 0, or 2 on failure.
int dlclose(void* module);

}  // namespace os2
