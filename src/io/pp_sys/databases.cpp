// The host, network, protocol, service, user and group databases.
//
// In list context a lookup gives the whole record. Otherwise one by name gives the record's number, and any other its
// name.
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <unistd.h>

#include "io/op_support.h"

// A copy, which converting another operand cannot change.
static std::string_view pop_bytes(Stack& stack) {
    SV* operand = pop_value(stack);
    std::string_view text = operand->text();
    // The view that is returned points into this mortal, so it lasts until the temporaries are
    // freed, long enough for the lookup that follows.
    SV* copy = mortal_string(text, operand->is_utf8());
    if (copy->is_utf8()) Vesk_sv_utf8_downgrade(copy, false);
    return copy->pv_view();
}

// The C lookups read up to a NUL, which the copied string has behind its text.
static const char* pop_name(Stack& stack) { return pop_bytes(stack).data(); }

// A null field becomes a new undefined value, so the record keeps its number of fields.
static SV* text_field(const char* text) { return text ? mortal_string(text) : Vesk_sv_newmortal(); }

// Serves the password, the personal details and the shell of a user record, whose text is marked
// as tainted.
static SV* tainted_field(const char* text) {
    SV* field = text_field(text);
    taint_value(field);
    return field;
}

// The aliases "a" and "b" give "a b". The array ends at a null pointer, and a missing or empty one
// gives a copy of the false value, never the shared constant itself.
static SV* S_join_alias_names(char* const* names) {
    if (!names || !*names) return Vesk_sv_mortalcopy(&VK_sv_no);
    SV* joined = mortal_string(*names);
    while (*++names) Vesk_sv_catpvf(joined, " %s", *names);
    return joined;
}

// The fields reach the script in the order of the braces, which is thus part of what an op
// returns.
static void push_all(Stack& stack, std::initializer_list<SV*> fields) {
    for (SV* field : fields) stack.push(field);
}

// ---- The records

static SV* address_field(const hostent& host, const char* address) {
    // An address is h_length raw bytes, four for IPv4, and not text. It may hold zero bytes, so
    // its length has to be given.
    return address ? mortal_string({address, static_cast<size_t>(host.h_length)}) : Vesk_sv_newmortal();
}

static const char* name_in(const hostent& host) { return host.h_name; }
static SV* number_in(const hostent& host) {
    // Scalar context gets the first address alone, while push_details gives the whole list.
    return address_field(host, host.h_addr_list ? *host.h_addr_list : nullptr);
}

static void push_details(Stack& stack, const hostent& host) {
    push_all(stack,
             {S_join_alias_names(host.h_aliases), mortal_integer(host.h_addrtype), mortal_integer(host.h_length)});
    // Each address is a list element of its own, behind the fixed fields.
    for (char** address = host.h_addr_list; address && *address; address++) stack.push(address_field(host, *address));
}

static const char* name_in(const netent& network) { return network.n_name; }
static SV* number_in(const netent& network) { return mortal_integer(network.n_net); }

static void push_details(Stack& stack, const netent& network) {
    push_all(stack, {S_join_alias_names(network.n_aliases), mortal_integer(network.n_addrtype), number_in(network)});
}

static const char* name_in(const protoent& protocol) { return protocol.p_name; }
static SV* number_in(const protoent& protocol) { return mortal_integer(protocol.p_proto); }

static void push_details(Stack& stack, const protoent& protocol) {
    push_all(stack, {S_join_alias_names(protocol.p_aliases), number_in(protocol)});
}

static const char* name_in(const servent& service) { return service.s_name; }
// The record keeps the port in network order: on a little-endian machine port 80 stands there as
// 20480, and ntohs gives 80 again.
static SV* number_in(const servent& service) { return mortal_integer(ntohs(service.s_port)); }

static void push_details(Stack& stack, const servent& service) {
    push_all(stack, {S_join_alias_names(service.s_aliases), number_in(service), text_field(service.s_proto)});
}

static const char* name_in(const passwd& user) { return user.pw_name; }
static SV* number_in(const passwd& user) { return mortal_unsigned(user.pw_uid); }

// The two times and the class, which this host does not keep, hold their places with 0 and "".
static void push_details(Stack& stack, const passwd& user) {
    push_all(stack, {tainted_field(user.pw_passwd), number_in(user), mortal_unsigned(user.pw_gid), mortal_integer(0),
                     text_field(""), tainted_field(user.pw_gecos), text_field(user.pw_dir),
                     tainted_field(user.pw_shell), mortal_integer(0)});
}

static const char* name_in(const group& entry) { return entry.gr_name; }
static SV* number_in(const group& entry) { return mortal_unsigned(entry.gr_gid); }

static void push_details(Stack& stack, const group& entry) {
    // The members are an array that ends in a null pointer, like aliases, and are joined with
    // spaces in the same way.
    push_all(stack, {text_field(entry.gr_passwd), number_in(entry), S_join_alias_names(entry.gr_mem)});
}

// Works for any record type that has name_in, number_in and push_details, chosen by overload; a
// further database needs these three. The C library may reuse the record's storage at the next
// lookup, so the fields are turned into script values here at once.
template <class Record>
static OP* give_record(Stack& stack, const Record* record, OpType by_name) {
    if (VK_op->gimme() != GIMME_LIST) {
        // A failed lookup gives an undefined value here, but an empty list in list context.
        if (!record) return stack.finish_push(Vesk_sv_newmortal());
        // Looking up the protocol "tcp" by name gives 6, and looking up 6 gives "tcp". A step of
        // an enumeration gives the name too.
        return stack.finish_push(VK_op->is(by_name) ? number_in(*record) : text_field(name_in(*record)));
    }
    if (record) {
        stack.push(text_field(name_in(*record)));
        push_details(stack, *record);
    }
    return stack.finish();
}

// ---- The lookups

template <class Record>
static const Record* noting_resolver_error(const Record* record) {
    // Has to follow the lookup directly, before another one changes h_errno. A -1 is kept whole
    // and other codes are cut to 16 bits; after a success the old status stays. Only the host and
    // network lookups report errors in this way.
    if (!record) VK_statusvalue = h_errno == -1 ? -1 : static_cast<U16>(h_errno);
    return record;
}

static const hostent* find_host(Stack& stack) {
    if (VK_op->is(OP_GHOSTENT)) return os2::gethostent();
    if (VK_op->is(OP_GHBYNAME)) return gethostbyname(pop_name(stack));
    // The address family was pushed last, so it comes off first.
    int type = pop_integer(stack);
    std::string_view address = pop_bytes(stack);
    // The address goes in with its length, as it may contain zero bytes.
    return gethostbyaddr(address.data(), address.size(), type);
}

static const netent* find_network(Stack& stack) {
    if (VK_op->is(OP_GNETENT)) return os2::getnetent();
    if (VK_op->is(OP_GNBYNAME)) return getnetbyname(pop_name(stack));
    int type = pop_integer(stack);
    return getnetbyaddr(pop_value(stack)->unsigned_integer(), type);
}

static const protoent* find_protocol(Stack& stack) {
    if (VK_op->is(OP_GPROTOENT)) return os2::getprotoent();
    return VK_op->is(OP_GPBYNAME) ? getprotobyname(pop_name(stack)) : getprotobynumber(pop_integer(stack));
}

static const servent* find_service(Stack& stack) {
    if (VK_op->is(OP_GSERVENT)) return os2::getservent();
    // The protocol lies above the name or port. It is a copy of its own, so converting the next
    // operand cannot disturb it.
    const char* protocol = pop_name(stack);
    // An empty protocol becomes null, with which the C lookups accept a service of any protocol.
    if (!*protocol) protocol = nullptr;
    if (VK_op->is(OP_GSBYNAME)) return getservbyname(pop_name(stack), protocol);
    // The port is cut to 16 bits before htons puts it into the network order that getservbyport
    // expects.
    U16 port = pop_integer(stack);
    return getservbyport(htons(port), protocol);
}

static const passwd* find_user(Stack& stack) {
    if (VK_op->is(OP_GPWENT)) return my_getpwent();
    return VK_op->is(OP_GPWNAM) ? my_getpwnam(pop_name(stack)) : my_getpwuid(pop_integer(stack));
}

static const group* find_group(Stack& stack) {
    if (VK_op->is(OP_GGRENT)) return getgrent();
    return VK_op->is(OP_GGRNAM) ? getgrnam(pop_name(stack)) : getgrgid(pop_integer(stack));
}

OP* Vesk_pp_ghostent() {
    // Serves the enumeration and both lookups, which find_host tells apart by the op type. The
    // by-name op is passed on because it alone gives a number in scalar context. The functions for
    // the other databases work alike.
    Stack stack;
    return give_record(stack, noting_resolver_error(find_host(stack)), OP_GHBYNAME);
}

OP* Vesk_pp_gnetent() {
    Stack stack;
    return give_record(stack, noting_resolver_error(find_network(stack)), OP_GNBYNAME);
}

OP* Vesk_pp_gprotoent() {
    Stack stack;
    return give_record(stack, find_protocol(stack), OP_GPBYNAME);
}

OP* Vesk_pp_gservent() {
    Stack stack;
    return give_record(stack, find_service(stack), OP_GSBYNAME);
}

OP* Vesk_pp_gpwent() {
    Stack stack;
    return give_record(stack, find_user(stack), OP_GPWNAM);
}

OP* Vesk_pp_ggrent() {
    Stack stack;
    return give_record(stack, find_group(stack), OP_GGRNAM);
}

OP* Vesk_pp_getlogin() {
    const char* name = getlogin();
    // Without a login name, as in a process that has no terminal, the result is undefined.
    return Stack().finish_push(name ? target_text(name) : &VK_sv_undef);
}

// ---- Starting and ending an enumeration

OP* Vesk_pp_shostent() {
    Stack stack;
    int stay_open = pop_integer(stack);
    // One function serves four ops, which all take the stay-open flag; services are the default
    // case.
    switch (VK_op->type) {
        case OP_SHOSTENT: os2::sethostent(stay_open); break;
        case OP_SNETENT: os2::setnetent(stay_open); break;
        case OP_SPROTOENT: os2::setprotoent(stay_open); break;
        default: os2::setservent(stay_open); break;
    }
    return stack.finish_push(&VK_sv_yes);
}

// Ends the enumerations and also restarts those of users and groups, whose set calls take no
// operand and so do not fit the function above. The result is true for every op.
OP* Vesk_pp_ehostent() {
    switch (VK_op->type) {
        case OP_EHOSTENT: os2::endhostent(); break;
        case OP_ENETENT: os2::endnetent(); break;
        case OP_EPROTOENT: os2::endprotoent(); break;
        case OP_ESERVENT: os2::endservent(); break;
        case OP_SPWENT: my_setpwent(); break;
        case OP_EPWENT: my_endpwent(); break;
        case OP_SGRENT: setgrent(); break;
        case OP_EGRENT: endgrent(); break;
        default: break;
    }
    return Stack().finish_push(&VK_sv_yes);
}
