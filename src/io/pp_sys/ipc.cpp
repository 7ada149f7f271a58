// System V shared memory and semaphores. There are no message queues.
#include <sys/sem.h>
#include <sys/shm.h>

#include "io/op_support.h"

namespace {
// The last argument of semctl, whose caller must define the union. The command decides which
// member the kernel reads: the integer for SETVAL, the pointer for IPC_STAT, IPC_SET, GETALL and
// SETALL.
union ControlArgument {
    int integer;
    void* record;
};

// The arguments of one op, taken in order.
struct Arguments {
    // Starts on the mark, one slot below the first operand, so value() must step before it reads.
    // Each read uses up an operand, so callers read one per statement: inside a single call the
    // order would be unspecified.
    SV** at;

    SV* value() { return or_undef(*++at); }
    IV integer() { return value()->integer(); }
};
}  // namespace

// Makes a refusal decided here look like a failed system call, so callers need only one test for
// -1.
static I32 refuse(int error) {
    errno = error;
    return -1;
}

[[noreturn]] static void croak_unimplemented(I32 op_type) { Vesk_croak("%s not implemented", VK_op_desc[op_type]); }

I32 Vesk_do_msgsnd(SV**, SV**) { Vesk_croak("msgsnd not implemented"); }
I32 Vesk_do_msgrcv(SV**, SV**) { Vesk_croak("msgrcv not implemented"); }

I32 Vesk_do_ipcget(I32 op_type, SV** mark, SV**) {
    if (op_type == OP_MSGGET) croak_unimplemented(op_type);
    Arguments arguments{mark};
    key_t key = cast_iv(arguments.value()->number());
    // For semget this operand is the number of semaphores in the set, not a size in bytes.
    UV size = arguments.value()->unsigned_integer();
    int flags = arguments.integer();
    errno = 0;
    return op_type == OP_SHMGET ? shmget(key, size, flags) : semget(key, size, flags);
}

// ---- Control

// The size of the record that a command passes: 0 when it passes an integer, -1 on failure. The kernel has further
// commands, which would take a script's integer for an address.
static I32 memory_record_size(int command) {
    switch (command) {
        case IPC_SET:
        case IPC_STAT: return sizeof(shmid_ds);
        case IPC_RMID:
        case SHM_LOCK:
        case SHM_UNLOCK: return 0;
        default: return refuse(EINVAL);
    }
}

static I32 semaphore_record_size(int id, int command) {
    semid_ds status;
    switch (command) {
        case IPC_SET:
        case IPC_STAT: return sizeof status;
        case GETALL:
        case SETALL:
            // The length of the array depends on the set, so the kernel is asked first: 3
            // semaphores with 2-byte shorts give 6. The query needs read permission, so even
            // SETALL fails here without it.
            if (semctl(id, 0, IPC_STAT, ControlArgument{.record = &status}) < 0) return -1;
            return status.sem_nsems * sizeof(unsigned short);
        case IPC_RMID:
        case GETPID:
        case GETVAL:
        case GETNCNT:
        case GETZCNT:
        case SETVAL: return 0;
        default: return refuse(EINVAL);
    }
}

// First half of filling a variable from the kernel; finish_filling is the second. An undefined
// variable becomes an empty string, and one byte beyond size is reserved for the closing NUL. The
// pointer holds only until the variable is next changed.
static char* buffer_to_fill(SV* variable, STRLEN size) {
    variable->get_magic();
    if (!variable->is_defined()) variable->set_text("", false);
    variable->force_string(CONV_NONE);
    return variable->reserve(checked_add(size, 1));
}

// Runs only once the bytes are in place, because set magic must see the new value with its final
// length.
static void finish_filling(SV* variable, STRLEN size) {
    variable->set_length(size);
    variable->mark_only(SvFlag::STRING);
    variable->set_magic();
}

static void* record_to_pass(I32 op_type, SV* value, I32 size) {
    std::string_view record = value->text();
    // The kernel reads a full record whatever the string's length, so a shorter one would make it
    // read past the end.
    if (record.size() != static_cast<size_t>(size)) {
        Vesk_croak("Bad arg length for %s, is %lu, should be %ld", VK_op_desc[op_type], record.size(), size);
    }
    return const_cast<char*>(record.data());
}

I32 Vesk_do_ipcctl(I32 op_type, SV** mark, SV**) {
    if (op_type == OP_MSGCTL) croak_unimplemented(op_type);
    bool is_semaphore = op_type == OP_SEMCTL;
    Arguments arguments{mark};
    int id = arguments.integer();
    // Only semctl has this operand. Reading it for shared memory would shift the command and the
    // value by one.
    int number = is_semaphore ? arguments.integer() : 0;
    int command = arguments.integer();
    SV* value = arguments.value();

    I32 size = is_semaphore ? semaphore_record_size(id, command) : memory_record_size(command);
    if (size < 0) return -1;
    // The kernel writes the record for these two commands. IPC_SET and SETALL also have a record,
    // but the kernel only reads it.
    bool fills = size > 0 && (command == IPC_STAT || (is_semaphore && command == GETALL));
    ControlArgument argument;
    if (size == 0) {
        argument.integer = value->integer();
    } else {
        argument.record = fills ? buffer_to_fill(value, size) : record_to_pass(op_type, value, size);
    }

    // Cleared last, because the size query and the conversions above may have set errno
    // themselves.
    errno = 0;
    int result = is_semaphore ? semctl(id, number, command, argument)
                              : shmctl(id, command, size ? static_cast<shmid_ds*>(argument.record) : nullptr);
    // After a failure the variable keeps its old length, as the buffer holds nothing new.
    if (fills && result >= 0) finish_filling(value, size);
    return result;
}

// ---- Using them

I32 Vesk_do_semop(SV** mark, SV**) {
    // The script's packed string is used directly as an array of sembuf, so the struct must be
    // three 16-bit fields without padding.
    static_assert(sizeof(sembuf) == 3 * sizeof(U16));
    Arguments arguments{mark};
    int id = arguments.integer();
    std::string_view list = arguments.value()->text();
    // Only whole operations are accepted: 12 bytes are two of them, while 7 bytes give EINVAL.
    if (list.empty() || list.size() % sizeof(sembuf) != 0) return refuse(EINVAL);
    errno = 0;
    return semop(id, reinterpret_cast<sembuf*>(const_cast<char*>(list.data())), list.size() / sizeof(sembuf));
}

I32 Vesk_do_shmio(I32 op_type, SV** mark, SV**) {
    Arguments arguments{mark};
    int id = arguments.integer();
    SV* value = arguments.value();
    IV position = arguments.integer();
    IV size = arguments.integer();
    errno = 0;
    shmid_ds status;
    if (shmctl(id, IPC_STAT, &status) < 0) return -1;
    // Negative values are refused first, and the sum is made in 64 bits so that it cannot wrap in
    // a narrower IV. In a segment of 100 bytes, position 90 with size 10 fits, and size 11 gives
    // EFAULT.
    if (position < 0 || size < 0 || I64{position} + size > status.shm_segsz) return refuse(EFAULT);

    // Nothing may die while the segment is attached.
    bool reads = op_type == OP_SHMREAD;
    char* buffer = reads ? buffer_to_fill(value, size) : nullptr;
    std::string_view data = reads ? "" : value->text();
    void* segment = shmat(id, nullptr, reads ? SHM_RDONLY : 0);
    if (segment == reinterpret_cast<void*>(-1)) return -1;
    char* place = static_cast<char*>(segment) + position;
    if (reads) {
        memcpy(buffer, place, size);
    } else {
        // copy() takes at most size bytes and returns how many it took; the rest is zeroed.
        // Writing "abc" with size 5 stores the three letters and two NULs, and longer data is cut.
        std::fill(place + data.copy(place, size), place + size, '\0');
    }
    // Detaching decides the op's result, but bytes already read are kept even if it fails.
    int result = shmdt(segment);
    if (reads) {
        finish_filling(value, size);
        taint_value(value);
    }
    return result;
}

// ---- Ops

OP* Vesk_pp_semget() {
    Stack stack;
    I32 mark = pop_mark();
    I32 id = Vesk_do_ipcget(VK_op->type, VK_stack_base + mark, stack.sp);
    // 0 is a valid id, so only -1 becomes undef.
    return stack.finish_list(mark, id == -1 ? &VK_sv_undef : target_integer(id));
}

OP* Vesk_pp_semctl() {
    Stack stack;
    I32 mark = pop_mark();
    return stack.finish_list(mark, target_call_result(Vesk_do_ipcctl(VK_op->type, VK_stack_base + mark, stack.sp)));
}

static I32 transfer(SV** mark, SV** last) {
    switch (VK_op->type) {
        case OP_SEMOP: return Vesk_do_semop(mark, last);
        case OP_MSGSND: return Vesk_do_msgsnd(mark, last);
        case OP_MSGRCV: return Vesk_do_msgrcv(mark, last);
        default: return Vesk_do_shmio(VK_op->type, mark, last);
    }
}

OP* Vesk_pp_shmwrite() {
    Stack stack;
    I32 mark = pop_mark();
    return stack.finish_list(mark, target_success(transfer(VK_stack_base + mark, stack.sp)));
}
