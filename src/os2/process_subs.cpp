// The subs about this process: its type, its handle limit, its floating-point unit, and the processors' counters.
#include "os2/os2.h"

using namespace os2;

void XS_OS2__control87(CV*) {
    SubCall call(2, 2, "Usage: OS2::_control87(new,mask)");
    unsigned bits = call[0]->integer();
    // Only the bits selected by the mask change, so a mask of 0 leaves the control word as it is.
    call.give_integer(host::control87(bits, call[1]->integer()));
}

void XS_OS2_get_control87(CV*) {
    SubCall call(0, 0, "Usage: OS2::get_control87()");
    call.give_integer(fp_control_word());
}

void XS_OS2_set_control87(CV*) {
    SubCall call(0, 2, "Usage: OS2::set_control87(new=MCW_EM, mask=MCW_EM)");
    // With both defaults, every floating-point exception is masked. A script that passes only the
    // new bits still changes nothing outside the exception masks.
    unsigned bits = call.integer_or(0, host::FP_EXCEPTION_MASKS);
    call.give_integer(host::control87(bits, call.integer_or(1, host::FP_EXCEPTION_MASKS)));
}

void XS_OS2_mytype(CV*) {
    SubCall call(0, 1, "Usage: OS2::mytype([which])");
    enum { SINCE_FORK, AT_START, BEFORE_MORPH, NOW };
    // Only NOW asks again at the time of the call, and gives -1 if that fails; the other choices
    // return values stored earlier.
    switch (IV which = call.integer_or(0, SINCE_FORK)) {
        case SINCE_FORK: return call.give_integer(os2_process_type);
        case AT_START: return call.give_integer(os2_start_process_type);
        case BEFORE_MORPH: return call.give_integer(OS2_Vesk_data.type_before_morph);
        case NOW: return call.give_integer(S_get_process_type());
        default: Vesk_croak("OS2::mytype(which): unknown which=%d", which);
    }
}

void XS_OS2_mytype_set(CV*) {
    SubCall call(1, 1, "Usage: OS2::mytype_set(type)");
    S_set_process_type(call[0]->integer());
    call.give_true();
}

void XS_OS2_incrMaxFHandles(CV*) {
    SubCall call(0, 1, "Usage: OS2::incrMaxFHandles(delta = 0)");
    U32 limit;
    // The default delta of 0 leaves the limit unchanged and just reports it. `limit` is read only
    // once check has let the call pass.
    check(host::adjust_handle_limit(call.integer_or(0, 0), &limit), "OS2::incrMaxFHandles(): DosSetRelMaxFH() error");
    call.give_unsigned(limit);
}

static bool perfSysCall(U32 command, U32 first, U32 second, U32 third) {
    // A missing entry croaks inside required_entry, so false means that the call itself failed.
    return !failed(
        required_entry<decltype(host::performance_call)>(Row::performance_call)(command, first, second, third));
}

static U32 S_cpu_count() {
    U32 count;
    constexpr U32 NUMBER = host::SystemInfo::PROCESSORS;
    // The same number as first and last index asks for one value, which fits `count`. If the query
    // fails, one processor is assumed.
    return host::query_system_info(NUMBER, NUMBER, &count, sizeof count) ? 1 : count;
}

static void give_counters(const SubCall& call, std::span<const U64> counters) {
    // Outside list context only the first counter is returned, so the span must not be empty.
    if (VK_op->gimme() != GIMME_LIST) return call.give_number(counters[0]);
    Stack stack = call.results();
    for (U64 counter : counters) stack.push(mortal_number(counter));
    stack.store();
}

// Two commands write through a parameter. Where the script does not give that address, we supply one.
void XS_OS2_perfSysCall(CV*) {
    SubCall call(0, 4, "Usage: OS2::perfSysCall(ulCommand = CMD_KI_RDCNT, ulParm1= 0, ulParm2= 0, ulParm3= 0)");
    constexpr U32 READ_COUNTERS = 0x63, READ_ONE_VALUE = 0x41;
    constexpr U32 MOST_PROCESSORS = 64, COUNTERS_EACH = 4;
    // Room for 64 processors with 4 counters each, 256 values in all.
    U64 counters[MOST_PROCESSORS * COUNTERS_EACH];
    U64 cell = 0;

    U32 command = call.unsigned_or(0, READ_COUNTERS);
    // Nonzero only if the script asks for the counters without giving an address. The number then
    // also serves as the sign that `counters` is in use.
    U32 processors = call.count() <= 1 && command == READ_COUNTERS ? S_cpu_count() : 0;
    // Must precede the call, which would otherwise write past the end of `counters`.
    if (processors > MOST_PROCESSORS) Vesk_croak("Unexpected number of processors: %d", processors);
    bool uses_cell = call.count() <= 2 && command == READ_ONE_VALUE;
    U32 first = call.unsigned_or(1, processors ? reinterpret_cast<UV>(counters) : 0);
    // An argument from the script takes precedence; the address of `cell` is used only where the
    // second parameter was left out.
    U32 second = call.unsigned_or(2, uses_cell ? reinterpret_cast<UV>(&cell) : 0);
    if (!perfSysCall(command, first, second, call.unsigned_or(3, 0))) croak_with_os2error("perfSysCall() error");

    // Two processors give 8 numbers, those of the first processor before those of the second.
    if (processors) return give_counters(call, {counters, processors * COUNTERS_EACH});
    // Of `cell` only the low 32 bits are returned. In the remaining cases the call returns
    // nothing, and any output is at the address the script supplied.
    uses_cell ? call.give_unsigned(static_cast<U32>(cell)) : call.give_nothing();
}
