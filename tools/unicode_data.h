// What the generators share: sets of code points, the reading of the Unicode Character Database, and Vesk's own
// character classes, on which the lists compiled into the library and the tables loaded at run time must agree.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

inline constexpr unsigned LAST_CODE_POINT = 0x10FFFF;

// The ranges are kept sorted, with at least one absent code between neighbours, so a set has just
// one representation. The complement and the search in add() both depend on this. Codes are
// expected to lie within Unicode and first not to exceed last.
class CodeSet {
public:
    struct Range {
        unsigned first;
        unsigned last;
    };

    CodeSet() = default;
    CodeSet(unsigned first, unsigned last) : ranges_{{first, last}} {}
    explicit CodeSet(unsigned code) : CodeSet(code, code) {}

    // In order, and never adjacent.
    const std::vector<Range>& ranges() const { return ranges_; }

    CodeSet& operator|=(const CodeSet& other) {
        for (Range range : other.ranges_) add(range);
        return *this;
    }

    // The complement within Unicode.
    CodeSet operator~() const {
        // Collects what lies between the ranges: 41-5A gives 0-40 and 5B-10FFFF. An empty set
        // gives all of Unicode, and a range that starts at 0 or ends at 10FFFF leaves no gap on
        // that side.
        CodeSet gaps;
        unsigned next = 0;
        for (Range range : ranges_) {
            if (range.first > next) gaps.ranges_.push_back({next, range.first - 1});
            next = range.last + 1;
        }
        if (next <= LAST_CODE_POINT) gaps.ranges_.push_back({next, LAST_CODE_POINT});
        return gaps;
    }

    friend CodeSet operator|(CodeSet left, const CodeSet& right) { return left |= right; }
    // What is in both sets is what is missing from neither, so the complement and the union
    // suffice.
    friend CodeSet operator&(const CodeSet& left, const CodeSet& right) { return ~(~left | ~right); }

private:
    void add(Range range) {
        // Skips the ranges that end too early even to touch the new one. The + 1 makes neighbours
        // count as touching: adding 21-29 to 10-20 and 30-40 starts at the first, grows to 10-29,
        // then takes in 30-40 and leaves the single range 10-40.
        auto from = std::ranges::partition_point(ranges_, [&](Range old) { return old.last + 1 < range.first; });
        auto to = from;
        for (; to != ranges_.end() && to->first <= range.last + 1; ++to) {
            range = {std::min(range.first, to->first), std::max(range.last, to->last)};
        }
        // If nothing was touched, the erase removes nothing and the range is simply inserted in
        // its place.
        ranges_.insert(ranges_.erase(from, to), range);
    }

    std::vector<Range> ranges_;
};

using NamedSets = std::map<std::string, CodeSet>;
using Row = std::vector<std::string>;

// Strips spaces only, not tabs; a text that is empty or all spaces becomes empty.
inline std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') + 1 - first);
}

// Lines of the form "field ; field # comment".
inline std::vector<Row> read_rows(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::vector<Row> rows;
    for (std::string line; std::getline(file, line);) {
        // The added semicolon closes the last field, so a field that is empty at the end of a line
        // is kept: "a;b;" gives "a", "b" and "". Callers can then index columns that may be blank.
        std::istringstream fields(line.substr(0, line.find('#')) + ';');
        Row row;
        for (std::string field; std::getline(fields, field, ';');) row.push_back(trimmed(field));
        // A blank line or a mere comment yields one empty field and is dropped here.
        if (row.size() > 1) rows.push_back(std::move(row));
    }
    return rows;
}

// Stops at the first character that is no hexadecimal digit, so parse_range can pass the whole of
// "0041..005A" and get 0x41. Text without a leading number throws.
inline unsigned parse_code(const std::string& digits) { return std::stoul(digits, nullptr, 16); }

// "0041" or "0041..005A".
inline CodeSet::Range parse_range(const std::string& field) {
    size_t dots = field.find("..");
    return {parse_code(field), parse_code(dots == std::string::npos ? field : field.substr(dots + 2))};
}

// Files of rows "range ; name".
inline NamedSets read_sets(const std::filesystem::path& folder, std::initializer_list<const char*> files) {
    NamedSets sets;
    for (const char* file : files) {
        for (const Row& row : read_rows(folder / file)) {
            auto [first, last] = parse_range(row[0]);
            // A name may come up on many rows and in several files; its ranges are all joined into
            // one set.
            sets[row[1]] |= CodeSet(first, last);
        }
    }
    return sets;
}

inline CodeSet union_of(const NamedSets& sets, std::initializer_list<const char*> names) {
    CodeSet all;
    // A name that is not in the sets throws, rather than silently adding nothing.
    for (const char* name : names) all |= sets.at(name);
    return all;
}

// The general categories and the binary properties that the classes are made of.
inline NamedSets read_core_properties(const std::filesystem::path& folder) {
    return read_sets(folder, {"PropList.txt", "DerivedCoreProperties.txt", "extracted/DerivedGeneralCategory.txt"});
}

inline constexpr const char* POSIX_CLASSES[] = {"Alpha", "Alnum", "Word",  "Digit", "XDigit", "Lower", "Upper",
                                                "Cntrl", "Space", "Blank", "Graph", "Print",  "Punct"};

// XPosixAlpha and its kin span all of Unicode; PosixAlpha and its kin are their ASCII parts.
inline NamedSets character_classes(const NamedSets& core) {
    constexpr unsigned MONGOLIAN_VOWEL_SEPARATOR = 0x180E;  // \h has always matched it
    NamedSets classes;
    classes["ASCII"] = CodeSet(0, 0x7F);
    classes["VertSpace"] = CodeSet('\n', '\r') | CodeSet(0x85) | CodeSet(0x2028, 0x2029);
    // Differs from XPosixSpace only in leaving out the vertical tab.
    classes["XVeskSpace"] = core.at("White_Space") & ~CodeSet('\v');
    classes["VeskSpace"] = classes["XVeskSpace"] & classes["ASCII"];

    classes["XPosixAlpha"] = core.at("Alphabetic");
    classes["XPosixAlnum"] = union_of(core, {"Alphabetic", "Nd"});
    classes["XPosixWord"] = union_of(core, {"Alphabetic", "Mn", "Mc", "Me", "Nd", "Pc"});
    classes["XPosixDigit"] = core.at("Nd");
    classes["XPosixXDigit"] = core.at("Hex_Digit");
    classes["XPosixLower"] = core.at("Lowercase");
    classes["XPosixUpper"] = core.at("Uppercase");
    classes["XPosixCntrl"] = core.at("Cc");
    classes["XPosixSpace"] = core.at("White_Space");
    classes["XPosixBlank"] = core.at("Zs") | CodeSet('\t') | CodeSet(MONGOLIAN_VOWEL_SEPARATOR);
    // Spaces, controls, surrogates and unassigned codes are taken out; XPosixPrint then puts back
    // the space separators but not tabs or line ends.
    classes["XPosixGraph"] = ~union_of(core, {"White_Space", "Cc", "Cs", "Cn"});
    classes["XPosixPrint"] = classes["XPosixGraph"] | core.at("Zs");
    classes["XPosixPunct"] = union_of(core, {"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po"});
    // Unicode files these nine ASCII characters under symbols, not punctuation, whereas C's
    // ispunct accepts them.
    for (char symbol : std::string("$+<=>^`|~")) classes["XPosixPunct"] |= CodeSet(symbol);

    // Has to follow the XPosix sets, since a lookup before they are filled would create an empty
    // one.
    for (std::string name : POSIX_CLASSES) classes["Posix" + name] = classes["XPosix" + name] & classes["ASCII"];
    return classes;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    // The path is made absolute because a bare file name has no parent folder to create.
    std::filesystem::create_directories(std::filesystem::absolute(path).parent_path());
    std::ofstream file(path, std::ios::binary);
    // Flushing here brings out a write error, such as a full disk, that the closing of the stream
    // in its destructor would hide.
    if (!(file << text).flush()) throw std::runtime_error("cannot write " + path.string());
}
