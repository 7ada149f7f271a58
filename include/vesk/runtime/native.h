// The convention of native subs. The arguments lie above the top mark, and the results take their place:
//
//     void XS_Example_twice(CV* cv) {
//         NativeCall call(cv, 1, 1, "number");
//         call.give(mortal_number(2 * call[0]->number()));
//     }
//
// The stack does not own a result, so a new value must be mortal. Arguments are found by index and stay reachable when
// the sub calls back into script code.
#pragma once

#include "vesk/compiler/cv.h"
#include "vesk/runtime/stack.h"

// Dies with "Usage: Package::name(parameters)".
VESK_API [[noreturn, gnu::cold]] void Vesk_croak_xs_usage(const CV* cv, const char* parameters);

// The calling op's target when it has one, else a new mortal: a cheap home for one result.
VESK_API SV* Vesk_native_target();

class NativeCall {
public:
    static constexpr I32 ANY_NUMBER = IV_MAX;

    NativeCall() : mark_(pop_mark()), count_(stack_height() - mark_) {}
    NativeCall(const CV* cv, I32 least, I32 most, const char* parameters) : NativeCall() {
        if (count_ < least || count_ > most) Vesk_croak_xs_usage(cv, parameters);
    }

    I32 count() const { return count_; }
    I32 mark() const { return mark_; }
    SV* operator[](I32 index) const { return or_undef(VK_stack_base[mark_ + 1 + index]); }
    SV* optional(I32 index) const { return index < count_ ? (*this)[index] : nullptr; }

    // A cursor for a list of results, which overwrite the arguments; store() it when done.
    Stack results() const { return {VK_stack_base + mark_}; }

    void give_nothing() const { results().store(); }
    void give(SV* result) const {
        Stack stack = results();
        stack.push(result);
        stack.store();
    }
    void give_undef() const { give(&VK_sv_undef); }
    void give_boolean(bool truth) const { give(boolean_sv(truth)); }
    void give_integer(IV integer) const { give(target_integer(integer, Vesk_native_target())); }
    void give_unsigned(UV integer) const { give(target_unsigned(integer, Vesk_native_target())); }
    void give_number(NV number) const { give(target_number(number, Vesk_native_target())); }
    void give_text(std::string_view bytes, bool utf8 = false) const {
        give(target_text(bytes, utf8, Vesk_native_target()));
    }

private:
    I32 mark_;
    I32 count_;
};
