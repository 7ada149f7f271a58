// The names of the control-character variables, as the symbol table holds them: ${^MATCH} is a control-M and "ATCH".
#pragma once

#include <string_view>

#include "vesk/values/charclass.h"

constexpr char ctl(char letter) { return to_control(letter); }

namespace SpecialName {
inline constexpr std::string_view CHILD_ERROR_NATIVE = "\003HILD_ERROR_NATIVE";
inline constexpr std::string_view ENCODING = "\005NCODING";
inline constexpr std::string_view GLOBAL_PHASE = "\007LOBAL_PHASE";
inline constexpr std::string_view MATCH = "\015ATCH";
inline constexpr std::string_view OPEN = "\017PEN";
inline constexpr std::string_view POSTMATCH = "\020OSTMATCH";
inline constexpr std::string_view PREMATCH = "\020REMATCH";
inline constexpr std::string_view TAINT = "\024AINT";
inline constexpr std::string_view UNICODE = "\025NICODE";
inline constexpr std::string_view UTF8CACHE = "\025TF8CACHE";
inline constexpr std::string_view UTF8LOCALE = "\025TF8LOCALE";
inline constexpr std::string_view WARNING_BITS = "\027ARNING_BITS";
}  // namespace SpecialName
