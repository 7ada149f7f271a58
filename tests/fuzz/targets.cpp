#include "targets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vesk/vesk.h"

namespace {

// A driver dies only when a law is broken. Where it takes two texts, a tab parts them in the input.
constexpr const char* DRIVERS = R"vesk(
    package Fuzz;
    use warnings;
    use utf8 ();    # the source target may load nothing
    use attributes ();
    use feature qw(say state switch);
    $SIG{__WARN__} = sub { };

    sub wide { utf8::decode(my $text = shift); utf8::upgrade($text); $text }

    sub source {
        delete $Fuzz::{'Scratch::'};
        eval "package Fuzz::Scratch; return; $_" for "$_[0]", wide($_[0]);
    }

    sub pattern {
        my ($source, $subject) = (split(/\t/, $_[0], 2), '', '');
        $subject = substr $subject, 0, 16;    # backtracking may take exponential time
        for my $pattern (map { eval { qr/$_/ } } $source, wide($source)) {
            for my $text ($subject, wide($subject)) {
                eval { my @found = ($text =~ $pattern, $&, @-, @+, $+, $^N); @found = split $pattern, $text };
                eval { (my $copy = $text) =~ s/$pattern/<$1>/g };
            }
        }
    }

    # Up to 2**32 times, and not capped. Between the slash and the group, the template may hold what its reader skips.
    sub repeats_groups_by_data { $_[0] =~ m{/(?:[\s,]|#.*\n?)*\(} }

    sub template {
        my ($template, $data) = (split(/\t/, $_[0], 2), '', '');
        return if $template =~ /[pP]/;    # these trust the script with addresses
        my $takes_counts_from_data = $template =~ m{[./]};
        my $repeats_groups_by_data = repeats_groups_by_data($template);
        for my $text ($data, wide($data)) {
            my @values = $repeats_groups_by_data ? () : eval { unpack $template, $text };
            eval { my $first = unpack $template, $text };
            eval { my $packed = pack $template, @values } unless $takes_counts_from_data;
            eval { my $packed = pack $template, 3, "\x{100}b", -1, 2.5, '', undef, 200, 'text' };
        }
    }

    sub picture {
        # A line repeated by ~~ ends when its fields are used up, which an @ field or a numeric ^ field never is.
        my $repeats_for_ever = grep { /~~/ && /\@|\^0?\.?#/ } split /\n/, $_[0];
        for my $picture ("$_[0]", wide($_[0])) {
            for my $values ([3, -7, 2.5, 'some words-to fill', undef], ["\x{100} b\nc\r\xe9", 0, 1e-300, '1.22.333']) {
                eval { my $text = sprintf $picture, @$values };
                eval { formline $picture, @$values } unless $repeats_for_ever;
                $^A = '';
            }
        }
    }

    sub text {
        my $bytes = shift;
        my @numbers = map { eval { $_->("$bytes") } } sub { $_[0] + 0 }, sub { $_[0] | 0 }, sub { ++$_[0] },
            sub { --$_[0] }, sub { -$_[0] }, sub { hex $_[0] }, sub { oct $_[0] }, sub { version->new($_[0])->numify };
        my $text = wide($bytes);
        my @cased = (uc $text, lc $text, ucfirst $text, lcfirst $text, CORE::fc($text), quotemeta $text);
        utf8::valid($_) or die "a case mapping is malformed\n" for @cased;
        reverse(scalar reverse $text) eq $text or die "reversing twice changes the text\n";
        utf8::encode(my $encoded = $bytes);
        utf8::decode($encoded) && $encoded eq $bytes or die "decoding does not undo encoding\n";
    }
)vesk";

std::string drive(const char* driver, std::string_view input) {
    enter_scope();
    raise_temporaries_floor();
    push_mark();
    Stack stack;
    stack.push(mortal_string(input));
    stack.store();
    Vesk_call_pv(driver, CALL_VOID | CALL_DISCARD | CALL_EVAL);
    std::string broken_law(Vesk_errsv()->text());
    free_temporaries();
    leave_scope();
    return broken_law;
}

// Counts multiply where they nest: in a pack template or a pattern, a count after a closing bracket repeats all that
// the brackets hold. Large products only run the fuzzer out of memory or time; counts side by side do not.
// In a pattern, an escaped bracket or one in a class is a character. A star counts as many as it may stand for.
bool has_modest_counts(std::string_view input, bool is_pattern = false, double star = 1) {
    constexpr double LIMIT = 100'000;
    auto count_at = [&](size_t i) {  // the largest count that starts at i, as in {2,5}, [3] or *
        if (input.substr(i, 1) == "*") return star;
        double largest = 1, count = 0;
        for (; i < input.size() && std::string_view("{[,0123456789").find(input[i]) != input.npos; i++) {
            bool is_digit = input[i] >= '0' && input[i] <= '9';
            count = is_digit ? count * 10 + (input[i] - '0') : 0;
            largest = std::max(largest, count);
        }
        return largest;
    };
    // An opening bracket gets the count after its closing one, which multiplies all that the pair encloses.
    enum Bracket : char { NONE, OPENING, CLOSING };
    std::vector<Bracket> brackets(input.size(), NONE);
    std::vector<double> repeats(input.size(), 1);
    std::vector<size_t> open;
    for (size_t i = 0; i < input.size(); i++) {
        if (is_pattern && input[i] == '\\') {
            i++;
        } else if (is_pattern && input[i] == '[') {
            i += input.substr(i + 1, 1) == "^";
            i++;  // past a first ] too, which belongs to the class
            while (i + 1 < input.size() && input[i + 1] != ']') i += input[i + 1] == '\\' ? 2 : 1;
            i++;
        } else if (input[i] == '(') {
            open.push_back(i);
        } else if (input[i] == ')' && !open.empty()) {
            brackets[open.back()] = OPENING;
            brackets[i] = CLOSING;
            repeats[open.back()] = count_at(i + 1);
            open.pop_back();
        }
    }
    std::vector<double> enclosing{1};
    double count = 0;
    for (size_t i = 0; i <= input.size(); i++) {
        if (i < input.size() && input[i] >= '0' && input[i] <= '9') {
            count = count * 10 + (input[i] - '0');
            continue;
        }
        if (count * enclosing.back() > LIMIT) return false;
        count = 0;
        if (i == input.size()) break;
        if (brackets[i] == OPENING) enclosing.push_back(enclosing.back() * repeats[i]);
        if (brackets[i] == CLOSING) enclosing.pop_back();
    }
    return true;
}

// In source text, ranges and repetitions multiply without brackets, so all its counts are taken as nested.
bool has_modest_product(std::string_view input) {
    constexpr double LIMIT = 100'000;
    double product = 1, count = 0;
    for (char c : input) {
        if (c >= '0' && c <= '9')
            count = count * 10 + (c - '0');
        else
            product *= std::max(std::exchange(count, 0), 1.0);
    }
    return product * std::max(count, 1.0) <= LIMIT;
}

// Forbids the ops that reach outside the process, and unpack, which can read any address.
char* outside_op_mask() {
    static constexpr std::pair<OpType, OpType> RANGES[] = {
        {OP_BACKTICK, OP_RCATLINE},   {OP_DUMP, OP_DUMP},    {OP_EXIT, OP_EXIT},
        {OP_UNPACK, OP_UNPACK},       {OP_OPEN, OP_BINMODE}, {OP_DBMOPEN, OP_READ},
        {OP_SYSOPEN, OP_SETPRIORITY}, {OP_ALARM, OP_DOFILE}, {OP_GHBYNAME, OP_SYSCALL}};
    static char mask[OP_TYPE_COUNT];
    for (auto [first, last] : RANGES) std::fill(mask + first, mask + last + 1, true);
    return mask;
}

std::string fuzz_source(std::string_view input) {
    bool folds_to_a_long_list = input.find("..") != input.npos && !has_modest_product(input);
    if (folds_to_a_long_list) return "";
    VK_op_mask = outside_op_mask();
    std::string broken_law = drive("Fuzz::source", input);
    VK_op_mask = nullptr;
    return broken_law;
}

std::string fuzz_pattern(std::string_view input) {
    return has_modest_counts(input.substr(0, input.find('\t')), true) ? drive("Fuzz::pattern", input) : "";
}

std::string fuzz_pack(std::string_view input) {
    // A star repeats a group as often as the data, or the list of values, is long.
    return has_modest_counts(input.substr(0, input.find('\t')), false, input.size()) ? drive("Fuzz::template", input)
                                                                                     : "";
}

std::string fuzz_format(std::string_view input) {
    return has_modest_counts(input) ? drive("Fuzz::picture", input) : "";
}

// The scanners that take a length get a block of exactly that size, so that reading one byte too many shows.
std::string fuzz_text(std::string_view input) {
    if (input.empty()) return "";
    std::vector<char> block(input.begin(), input.end());
    const U8* start = as_bytes(block.data());
    const U8* end = start + block.size();

    UV integer;
    Vesk_grok_number(block.data(), block.size(), &integer);
    const U8* stop;
    STRLEN characters;
    bool is_valid = Vesk_is_utf8_string_loclen(start, block.size(), &stop, &characters);
    if (is_valid != (stop == end)) return "validation stops in the wrong place";
    if (Vesk_utf8_length(start, stop) != characters) return "validation miscounts the characters";
    return drive("Fuzz::text", input);
}

}  // namespace

const std::array<FuzzTarget, 5> FUZZ_TARGETS = {{{"source", fuzz_source},
                                                 {"pattern", fuzz_pattern},
                                                 {"pack", fuzz_pack},
                                                 {"format", fuzz_format},
                                                 {"text", fuzz_text}}};

void prepare_for_fuzzing() { Vesk_eval_pv(DRIVERS, true); }
