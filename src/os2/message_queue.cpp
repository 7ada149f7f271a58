// The Presentation Manager's anchor block and message queue, and the subs over them.
#include "os2/os2.h"

using namespace os2;
namespace ProcessType = host::ProcessType;

PmEntries PMWIN_entries;

static os2_vesk_data& data = OS2_Vesk_data;

template <class Function>
static void resolve(Function*& entry, Row row) {
    entry = required_entry<Function>(row);
}

void init_PMWIN_entries() {
    resolve(PMWIN_entries.create_anchor, Row::create_anchor);
    resolve(PMWIN_entries.create_queue, Row::create_queue);
    resolve(PMWIN_entries.destroy_queue, Row::destroy_queue);
    resolve(PMWIN_entries.peek_message, Row::peek_message);
    resolve(PMWIN_entries.get_message, Row::get_message);
    resolve(PMWIN_entries.dispatch_message, Row::dispatch_message);
    resolve(PMWIN_entries.last_error, Row::last_error);
    resolve(PMWIN_entries.cancel_shutdown, Row::cancel_shutdown);
}

// Once there is an anchor block, PMWIN_entries is filled.
U32 Vesk_hab_GET() {
    if (!(data.pm_flags & PM_HAS_ANCHOR)) {
        init_PMWIN_entries();
        data.hab = PMWIN_entries.create_anchor(0);
        data.pm_flags |= PM_HAS_ANCHOR;
    }
    return data.hab;
}

void os2::store_pm_error() {
    U32 anchor = Vesk_hab_GET();
    U32 id = PMWIN_entries.last_error(anchor);
    data.rc = static_cast<U16>(id);
    data.rc_kind = id >> 16;
    errno = ERRNO_MARKER;
}

// A queue that nobody serves must not be told of a shutdown: the system would wait for its answer.
static void set_served(bool served) { PMWIN_entries.cancel_shutdown(data.hmq, !served); }

// Whoever reports the failure may want a queue to show it in, and fail again.
[[noreturn]] static void fail_to_create_queue(const char* failure) {
    constexpr int NO_QUEUE_STATUS = 188;
    static int mq_fail_depth;
    store_pm_error();
    Vesk_save_int(&mq_fail_depth);
    if (mq_fail_depth++) host::exit_process(NO_QUEUE_STATUS);
    croak_with_os2error(failure ? failure : "Cannot create a message queue");
}

void S_create_mq(ServeMode mode, const char* failure) {
    constexpr I32 QUEUE_SIZE = 64;
    unsigned control_word = fp_control_word();
    U32 anchor = Vesk_hab_GET();
    data.hmq = PMWIN_entries.create_queue(anchor, QUEUE_SIZE);
    if (!data.hmq) fail_to_create_queue(failure);
    if (mode != ServeMode::leave_alone) set_served(mode == ServeMode::serving);
    restore_fp_exception_masks(control_word);
}

// Only a PM process can create a queue, but any can keep one.
static void morph_and_create_queue(int flags) {
    bool morphs = !data.morph_holders;
    if (morphs) {
        data.type_before_morph = S_get_process_type();
        S_set_process_type(ProcessType::PM);
    }
    S_create_mq(ServeMode::leave_alone, "Cannot create a message queue, or morph to a PM application");
    if (morphs && (flags & Queue::NO_MORPH)) S_set_process_type(data.type_before_morph);
}

U32 Vesk_Register_MQ(int flags) {
    if (!data.hmq_refcnt) morph_and_create_queue(flags);
    if (flags & Queue::SERVE) {
        if (!data.hmq_servers && data.hmq_refcnt) set_served(true);
        data.hmq_servers++;
    } else if (!data.hmq_servers) {
        set_served(false);
    }
    data.hmq_refcnt++;
    if (!(flags & Queue::NO_MORPH)) data.morph_holders++;
    return data.hmq;
}

static void destroy_queue() {
    unsigned control_word = fp_control_word();
    PMWIN_entries.destroy_queue(data.hmq);
    data.hmq = 0;
    restore_fp_exception_masks(control_word);
}

static void morph_back() {
    int type = S_get_process_type();
    if (type == ProcessType::PM) {
        S_set_process_type(data.type_before_morph);
    } else {
        Vesk_warn("Unexpected program mode %d when morphing back from PM", type);
    }
}

void Vesk_Deregister_MQ(int flags) {
    if (!data.hmq_refcnt) return;
    bool served = flags & Queue::SERVE;
    if (served && data.hmq_servers) data.hmq_servers--;
    if (--data.hmq_refcnt == 0) {
        destroy_queue();
    } else if (served && !data.hmq_servers) {
        set_served(false);
    }
    if (!(flags & Queue::NO_MORPH) && data.morph_holders && --data.morph_holders == 0) morph_back();
}

// False when the messages are another holder's to take.
static bool may_take_messages(bool force) {
    if (data.hmq_servers && !force) return false;
    if (!data.hmq_refcnt) Vesk_croak("No message queue");
    return true;
}

[[noreturn]] static void quit() { Vesk_croak("QUITing..."); }

int Vesk_Serve_Messages(int force) {
    if (!may_take_messages(force)) return 0;
    int count = 0;
    for (host::pm::Message message; PMWIN_entries.peek_message(data.hab, &message, 0, 0, 0, true); count++) {
        if (message.number == host::pm::QUIT) quit();
        PMWIN_entries.dispatch_message(data.hab, &message);
    }
    return count;
}

int Vesk_Process_Messages(int force, I32* count) {
    if (!may_take_messages(force)) return 0;
    for (host::pm::Message message; PMWIN_entries.get_message(data.hab, &message, 0, 0, 0);) {
        if (count) *count = static_cast<U32>(*count) + 1;
        PMWIN_entries.dispatch_message(data.hab, &message);
        if (message.number == host::pm::WINDOW_DESTROYED) return -1;
        if (message.number == host::pm::WINDOW_CREATED) return 1;
    }
    quit();
}

// For these subs an argument counts as given when it is defined, even if it is false.

void XS_OS2_MorphPM(CV*) {
    SubCall call(1, 1, "Usage: OS2::MorphPM(serve)");
    call.give_integer(Vesk_Register_MQ(call.is_defined(0) ? Queue::SERVE : 0));
}

void XS_OS2_UnMorphPM(CV*) {
    SubCall call(1, 1, "Usage: OS2::UnMorphPM(serve)");
    Vesk_Deregister_MQ(call.is_defined(0) ? Queue::SERVE : 0);
    call.give_nothing();
}

void XS_OS2_Serve_Messages(CV*) {
    SubCall call(1, 1, "Usage: OS2::Serve_Messages(force)");
    call.give_integer(Vesk_Serve_Messages(call.is_defined(0)));
}

void XS_OS2_Process_Messages(CV*) {
    SubCall call(1, 2, "Usage: OS2::Process_Messages(force [, cnt])");
    bool force = call.is_defined(0);
    SV* counter = call.optional(1);
    if (!counter) return call.give_integer(Vesk_Process_Messages(force, nullptr));

    I32 count = counter->integer();
    if (!counter->has(SvFlag::pIOK)) Vesk_croak("Can't upgrade count to IV");
    int result = Vesk_Process_Messages(force, &count);
    counter->iv() = count;
    if (!counter->is_readonly()) counter->clear_flags(SvFlag::STRING | SvFlag::NUMBER);  // they are out of date
    call.give_integer(result);
}
