// A program with Vesk inside: it runs some code, calls a sub that the code defined, and catches a die.
#include <vesk/vesk.h>

#include <cstdio>

static const char PROGRAM[] = R"(
    our $greeting = join ' ', map ucfirst, qw(hello from vesk);
    sub share {
        my ($amount, $people) = @_;
        die "nobody to share with\n" unless $people;
        return $amount / $people;
    }
)";

static void print_share(IV amount, IV people) {
    enter_scope_with_temporaries();
    Stack stack;
    stack.mark();
    stack.push(mortal_integer(amount));
    stack.push(mortal_integer(people));
    stack.store();

    Vesk_call_pv("share", CALL_SCALAR | CALL_EVAL);
    stack.reload();
    SV* result = stack.pop();
    stack.store();

    if (Vesk_errsv()->truth()) {
        printf("caught: %s", Vesk_errsv()->c_str());
    } else {
        printf("each gets %g\n", result->number());
    }
    leave_scope_with_temporaries();
}

int main(int argc, char** argv, char** environment) {
    Vesk_sys_init3(&argc, &argv, &environment);
    VeskInterpreter* vesk = vesk_alloc();
    vesk_construct(vesk);

    char name[] = "embed", run[] = "-e", nothing[] = "0";
    char* command_line[] = {name, run, nothing, nullptr};
    if (vesk_parse(vesk, nullptr, 3, command_line, nullptr) == 0 && vesk_run(vesk) == 0) {
        Vesk_eval_pv(PROGRAM, true);
        puts(Vesk_get_sv("greeting", LOOKUP_ADD)->c_str());
        print_share(10, 4);
        print_share(10, 0);
    }

    int status = vesk_destruct(vesk);
    vesk_free(vesk);
    Vesk_sys_term();
    return status;
}
