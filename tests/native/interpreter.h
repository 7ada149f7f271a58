// The fixture of the native tests: a running interpreter, and short ways to talk to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vesk/vesk.h"

// An interpreter that has run its command line and waits for calls. It is torn down in full when it goes.
class Interpreter {
public:
    explicit Interpreter(std::vector<std::string> words = {"-e", "0"}) : words_(std::move(words)) {
        words_.insert(words_.begin(), "vesk");
        for (std::string& word : words_) argv_.push_back(word.data());
        int argc = static_cast<int>(argv_.size());
        argv_.push_back(nullptr);
        char** argv = argv_.data();
        char** env = environ;

        Vesk_sys_init3(&argc, &argv, &env);
        handle_ = vesk_alloc();
        vesk_construct(handle_);
        VK_vesk_destruct_level = 1;
        VK_exit_flags |= ExitFlag::END_IN_DESTRUCT;
        status_ = vesk_parse(handle_, register_native_subs, argc, argv, nullptr);
        if (status_ == 0) status_ = vesk_run(handle_);
    }

    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    ~Interpreter() {
        vesk_destruct(handle_);
        vesk_free(handle_);
        Vesk_sys_term();
    }

    int status() const { return status_; }

private:
    static void register_native_subs() {
        OS2_Vesk_data.xs_init();
        Vesk_newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, __FILE__);
    }

    std::vector<std::string> words_;
    std::vector<char*> argv_;
    VeskInterpreter* handle_;
    int status_;
};

inline std::string text_of(SV* sv) { return sv->is_defined() || sv->is_magical() ? std::string(sv->text()) : "undef"; }

// The value of some source text; or "died: " and the message.
inline std::string evaluate(const char* source) {
    SV* result = Vesk_eval_pv(source, false);
    return Vesk_errsv()->truth() ? "died: " + text_of(Vesk_errsv()) : text_of(result);
}

// What native code dies with; empty when it lives. No local of the body may have a destructor.
template <class Body>
std::string error_of(Body body) {
    XSUB run = [](CV* cv) {
        NativeCall call;
        (*static_cast<Body*>(cv->fields().XSUBANY.pointer))();
        call.give_nothing();
    };
    CV* sub = mortal(Vesk_newXS(nullptr, run, __FILE__));
    sub->fields().XSUBANY.pointer = &body;
    push_mark();
    Vesk_call_sv(sub, CALL_VOID | CALL_DISCARD | CALL_EVAL);
    return text_of(Vesk_errsv());
}

class InterpreterTest : public testing::Test {
    Interpreter interpreter_;
};
