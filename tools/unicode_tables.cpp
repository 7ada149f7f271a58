// Writes the tables that lib/utf8.vm and lib/_charnames.vm load, from the Unicode Character Database.
//
//     unicode_tables UNICODE_DIRECTORY OUTPUT_DIRECTORY
//
// Every table is text, with tabs between its fields and code points in hexadecimal.
//
//     properties/TABLE   first, last: the ranges of one property
//     index              a name in lower case, without spaces, "_" and "-"; its table, after a "!" for the complement.
//                        "generalcategory:" leads to "gc", and "gc=lu" to the table.
//     case/ToUc          first, last, what the first maps to (in decimal); likewise ToTc, ToLc and ToCf
//     case/ToSpecUc      a character and the several that it maps to, in UTF-8
//     names/NUMBER       a name or an alias, and its character; the number comes from the sum of the name's bytes
//     names/numbered     stem, first, last: characters whose names end in their code points
//
// The tables that are searched by key start with a newline, so that every key follows one.
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <numeric>

#include "unicode_data.h"

using std::filesystem::path;

static std::string hex(unsigned code) {
    std::ostringstream digits;
    digits << std::hex << std::uppercase << code;
    return digits.str();
}

// ---- Properties

static std::string loose(const std::string& name) {
    std::string letters;
    for (unsigned char c : name) {
        if (c != ' ' && c != '_' && c != '-') letters += static_cast<char>(std::tolower(c));
    }
    return letters;
}

namespace {

class PropertyWriter {
public:
    PropertyWriter(const path& source, const path& output)
        : source_(source),
          output_(output),
          core_(read_core_properties(source)),
          property_names_(read_rows(source / "PropertyAliases.txt")),
          value_names_(read_rows(source / "PropertyValueAliases.txt")) {}

    // Of two properties that answer to one bare name, the earlier keeps it.
    void write() {
        NamedSets breaks = read_sets(source_, {"auxiliary/GraphemeBreakProperty.txt"});
        add_classes();
        add_internal_classes(breaks);
        add_values("gc", categories(), true);
        add_binary_properties();
        add_values("sc", with_default(read_sets(source_, {"Scripts.txt"}), "Unknown"), true);
        add_values("blk", with_default(read_sets(source_, {"Blocks.txt"}), "No_Block"), true);
        add_values("GCB", with_default(breaks, "Other"), false);
        add_values("hst", with_default(read_sets(source_, {"HangulSyllableType.txt"}), "NA"), false);
        add_name("L&", "gc-LC");
        add_name("gc=L&", "gc-LC");

        std::string text = "\n";
        for (const auto& [name, table] : index_) text += name + '\t' + table + '\n';
        write_file(output_ / "index", text);
    }

private:
    void add_name(const std::string& name, const std::string& table) { index_.emplace(loose(name), table); }

    void write_table(const std::string& table, const CodeSet& set) const {
        std::string text;
        for (auto [first, last] : set.ranges()) text += hex(first) + '\t' + hex(last) + '\n';
        write_file(output_ / "properties" / table, text);
    }

    void add_set(const std::string& name, const CodeSet& set) {
        write_table(name, set);
        add_name(name, name);
    }

    void add_classes() {
        for (const auto& [name, set] : character_classes(core_)) add_set(name, set);
        for (std::string name : {"Alnum", "Word", "XDigit", "Blank", "Graph", "Print"}) add_name(name, "XPosix" + name);
        add_set("Any", ~CodeSet());
        add_set("Assigned", ~core_.at("Cn"));
    }

    // What the lexer, quotemeta and \X ask for.
    void add_internal_classes(const NamedSets& breaks) {
        const CodeSet joiners(0x200C, 0x200D);
        add_set("_Vesk_IDStart", (core_.at("XID_Start") & character_classes(core_).at("XPosixWord")) | CodeSet('_'));
        add_set("_Vesk_Quotemeta",
                union_of(core_, {"White_Space", "Cc", "Pattern_Syntax", "Default_Ignorable_Code_Point"}));
        add_set("_X_Begin", ~union_of(breaks, {"Control", "CR", "LF"}));
        add_set("_X_Extend", union_of(core_, {"Mn", "Mc", "Me"}) | joiners);
        add_set("_X_LV_LVT_V", union_of(breaks, {"LV", "LVT", "V"}));
    }

    // A category of one letter is the union of those that begin with it.
    NamedSets categories() const {
        NamedSets all = read_sets(source_, {"extracted/DerivedGeneralCategory.txt"});
        for (const auto& [name, set] : NamedSets(all)) all[name.substr(0, 1)] |= set;
        all["LC"] = union_of(all, {"Lu", "Ll", "Lt"});
        return all;
    }

    static NamedSets with_default(NamedSets sets, const std::string& name) {
        CodeSet listed;
        for (const auto& entry : sets) listed |= entry.second;
        sets[name] = ~listed;
        return sets;
    }

    // All the names of a property, the short one first.
    const Row& names_of(const std::string& property) const {
        for (const Row& names : property_names_) {
            if (std::ranges::count(names, property)) return names;
        }
        throw std::runtime_error("PropertyAliases.txt lacks " + property);
    }

    void add_property_names(const Row& names) {
        for (const std::string& name : names) add_name(name + ':', loose(names[0]));
    }

    // A value that the aliases know and no character has gets an empty table.
    void add_values(const std::string& property, const NamedSets& sets, bool has_bare_names) {
        NamedSets by_loose_name;
        for (const auto& [name, set] : sets) by_loose_name[loose(name)] = set;
        add_property_names(names_of(property));

        for (const Row& row : value_names_) {
            if (row[0] != property) continue;
            std::string table = property + '-' + row[1];
            CodeSet members;
            for (const std::string& name : Row(row.begin() + 1, row.end())) {
                members |= by_loose_name[loose(name)];
                add_name(property + '=' + name, table);
                if (has_bare_names) add_name(name, table);
            }
            write_table(table, members);
        }
    }

    void add_binary_properties() {
        NamedSets sets = read_sets(source_, {"PropList.txt", "DerivedCoreProperties.txt", "emoji/emoji-data.txt",
                                             "extracted/DerivedBinaryProperties.txt"});
        for (const auto& [table, set] : sets) {
            const Row& names = names_of(table);
            write_table(table, set);
            add_property_names(names);
            for (const std::string& name : names) add_name(name, table);
            for (const char* yes : {"=Y", "=Yes", "=T", "=True"}) add_name(names[0] + yes, table);
            for (const char* no : {"=N", "=No", "=F", "=False"}) add_name(names[0] + no, '!' + table);
        }
    }

    path source_;
    path output_;
    NamedSets core_;
    std::vector<Row> property_names_;
    std::vector<Row> value_names_;
    std::map<std::string, std::string> index_;
};

// ---- Case

struct CaseMapping {
    std::map<unsigned, unsigned> simple;
    std::map<unsigned, std::vector<unsigned>> special;

    // The target is a list of code points, which may be empty or the character itself.
    void add(const std::string& source, const std::string& target) {
        std::vector<unsigned> codes;
        std::istringstream words(target);
        for (std::string word; words >> word;) codes.push_back(parse_code(word));
        unsigned code = parse_code(source);
        if (codes.size() > 1) special[code] = codes;
        if (codes.size() == 1 && codes[0] != code) simple[code] = codes[0];
    }
};

}  // namespace

static std::string utf8(unsigned code) {
    if (code < 0x80) return {static_cast<char>(code)};
    int following = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    std::string bytes{static_cast<char>(0xFF80 >> following | code >> 6 * following)};
    while (following--) bytes += static_cast<char>(0x80 | (code >> 6 * following & 0x3F));
    return bytes;
}

static void write_case_mapping(const path& folder, const std::string& name, const CaseMapping& mapping) {
    std::string runs;
    for (auto entry = mapping.simple.begin(); entry != mapping.simple.end();) {
        auto [first, target] = *entry;
        unsigned length = 1;
        while (++entry != mapping.simple.end() && entry->first == first + length && entry->second == target + length) {
            length++;
        }
        runs += hex(first) + '\t' + hex(first + length - 1) + '\t' + std::to_string(target) + '\n';
    }
    write_file(folder / ("To" + name), runs);

    std::string specials;
    for (const auto& [code, targets] : mapping.special) {
        specials += utf8(code) + '\t';
        for (unsigned target : targets) specials += utf8(target);
        specials += '\n';
    }
    write_file(folder / ("ToSpec" + name), specials);
}

static void write_case_mappings(const path& source, const path& folder) {
    CaseMapping upper, title, lower, fold;
    for (const Row& row : read_rows(source / "UnicodeData.txt")) {
        enum { UPPER = 12, LOWER, TITLE };
        upper.add(row[0], row.at(UPPER));
        lower.add(row[0], row.at(LOWER));
        title.add(row[0], row.at(TITLE).empty() ? row[UPPER] : row[TITLE]);
    }
    for (const Row& row : read_rows(source / "SpecialCasing.txt")) {
        enum { LOWER = 1, TITLE, UPPER, CONDITION };
        if (!row.at(CONDITION).empty()) continue;
        upper.add(row[0], row[UPPER]);
        lower.add(row[0], row[LOWER]);
        title.add(row[0], row[TITLE]);
    }
    for (const Row& row : read_rows(source / "CaseFolding.txt")) {
        bool is_turkic = row[1] == "T";
        if (!is_turkic) fold.add(row[0], row.at(2));
    }
    write_case_mapping(folder, "Uc", upper);
    write_case_mapping(folder, "Tc", title);
    write_case_mapping(folder, "Lc", lower);
    write_case_mapping(folder, "Cf", fold);
}

// ---- Names

static void write_names(const path& source, const path& folder) {
    constexpr size_t TABLE_COUNT = 64;
    std::vector<std::string> tables(TABLE_COUNT, "\n");
    std::string numbered;
    for (const char* file : {"extracted/DerivedName.txt", "NameAliases.txt"}) {
        for (const Row& row : read_rows(source / file)) {
            auto [first, last] = parse_range(row[0]);
            const std::string& name = row[1];
            if (name.ends_with('*')) {
                numbered += name.substr(0, name.size() - 1) + '\t' + hex(first) + '\t' + hex(last) + '\n';
            } else {
                tables[std::accumulate(name.begin(), name.end(), 0u) % TABLE_COUNT] += name + '\t' + hex(first) + '\n';
            }
        }
    }
    for (size_t i = 0; i < TABLE_COUNT; i++) write_file(folder / std::to_string(i), tables[i]);
    write_file(folder / "numbered", numbered);
}

int main(int argc, char** argv) try {
    if (argc != 3) throw std::runtime_error("usage: unicode_tables UNICODE_DIRECTORY OUTPUT_DIRECTORY");
    path source = argv[1], output = argv[2];
    write_names(source, output / "names");
    write_case_mappings(source, output / "case");
    PropertyWriter(source, output).write();  // last: the build takes the index as the sign that all is there
    return EXIT_SUCCESS;
} catch (const std::exception& error) {
    std::cerr << "unicode_tables: " << error.what() << '\n';
    return EXIT_FAILURE;
}
