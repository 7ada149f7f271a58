// The parts of the OS/2 layer that only native code reaches.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "interpreter.h"
#include "os2/spawn.h"

using namespace os2;
namespace fs = std::filesystem;

using Os2 = InterpreterTest;

// The result may point into the static buffer, which the next call overwrites, so it is copied
// into a string. A smaller size than the real one lets a test run out of room.
static std::string expanded(std::string_view text, U32 flags = 0, STRLEN size = PATH_MAX) {
    static char buffer[PATH_MAX];
    const char* result = dir_subst(text.data(), text.size(), buffer, size, flags, "test");
    return result ? result : "failed";
}

TEST_F(Os2, KeywordsExpand) {
    fs::path folder = fs::path(evaluate("$^X")).parent_path();
    for (U32 flags : {U32{0}, Subst::CROAK}) {
        EXPECT_EQ(expanded("~EXE/../lib", flags), folder.parent_path() / "lib");
        // A keyword needs no separator after it: "~exec" is "~exe" followed by "c", and a slash is
        // put between the two.
        EXPECT_EQ(expanded("~exec", flags), folder / "c");
        // "..x" merely begins like the parent folder and is kept as a name.
        EXPECT_EQ(expanded("~dll/..x", flags), folder / "..x");
    }
    // Without LIST the text is one name, and it starts with no known keyword, so the semicolons
    // and the second keyword are left alone. With LIST each entry is expanded for itself.
    EXPECT_EQ(expanded("~foo;~installprefix"), "~foo;~installprefix");
    EXPECT_EQ(expanded("~foo;~installprefix;b", Subst::LIST), "~foo;/@unixroot;b");
    // Two steps up from /@unixroot lead above the root, which fails the whole list, the good first
    // entry included.
    EXPECT_EQ(expanded("a/b;~installprefix/../..", Subst::LIST), "failed");
    // "abcd" needs five bytes with its terminator. With CROAK the same shortage dies and does not
    // return null.
    EXPECT_EQ(expanded("abcd", 0, 4), "failed");
    EXPECT_TRUE(error_of([] { expanded("abcd", Subst::CROAK, 4); }).starts_with("test: name `abcd' too long"));
}

TEST(Os2Startup, HandlersAreInstalledWithoutAnInterpreter) {
    EXPECT_FALSE(Vesk_OS2_handler_install(std::string(128, 'x').c_str(), HANDLER_PREFIX_TO));
    EXPECT_FALSE(Vesk_OS2_handler_install("x", 5));
    EXPECT_TRUE(Vesk_OS2_handler_install("~installprefix/bin/false", HANDLER_SHELL));
    EXPECT_TRUE(Vesk_OS2_handler_install("/old", HANDLER_PREFIX_FROM));
    EXPECT_TRUE(Vesk_OS2_handler_install("d:\\new", HANDLER_PREFIX_TO));
    // A null answer leaves the directory to the prefix rule. The replacement is static, as it is
    // used after the function has returned.
    DirectoryRewriter rewriter = [](const char* directory, STRLEN) {
        static char replacement[] = "rewritten";
        return strcmp(directory, "/old/special") == 0 ? replacement : nullptr;
    };
    EXPECT_TRUE(Vesk_OS2_handler_install(reinterpret_cast<void*>(rewriter), HANDLER_REWRITER));

    Interpreter interpreter;
    // The status is 1 shifted by eight bits, so the installed "false" was run. A real shell would
    // have given 3, that is 768.
    EXPECT_EQ(evaluate("system 'exit 3;'"), "256");
    // The length 6 covers "/OLDer" and hides "/lib". The old prefix matches regardless of case and
    // in the middle of a name, "er" is kept, and the backslash of the new prefix comes out as a
    // slash. A length of 0 means the whole string.
    EXPECT_STREQ(vesklib_mangle("/OLDer/lib", 6), "d:/newer");
    EXPECT_STREQ(vesklib_mangle("/other", 0), "/other");
    EXPECT_STREQ(vesklib_mangle("/old/special", 0), "rewritten");
}

TEST_F(Os2, EntriesNeverComeFromTheCurrentDirectory) {
    // Neither file is a module. If the loader looked in the current directory it would find one of
    // them, and the entry could not be loaded.
    for (const char* name : {"tcp32dll", "tcp32dll.dll"}) std::ofstream(name) << "planted";
    void* entry = loadByOrdinal(static_cast<int>(Row::next_host), true);
    // A found entry is also stored in the table, under the index it was asked for.
    EXPECT_EQ(pExtFCN[static_cast<int>(Row::next_host)], entry);
    EXPECT_NE(entry, nullptr);

    constexpr int REXX_START = 23, ABSENT_PM_ENTRY = 40;
    EXPECT_EQ(loadByOrdinal(REXX_START, false), nullptr);
    EXPECT_TRUE(error_of([] { loadByOrdinal(REXX_START, true); }).starts_with("Error loading module 'rexx': SYS0126"));
    EXPECT_TRUE(error_of([] {
                    loadByOrdinal(ABSENT_PM_ENTRY, true);
                }).starts_with("This version of OS/2 does not support pmwin.702"));
}

TEST_F(Os2, ALongStemIsTriedShortened) {
    // Makes a real module available under the first eight letters of the stem alone.
    // "LongModuleName.dll" does not exist, so opening it succeeds only through the shortened name.
    fs::create_symlink(evaluate(R"(
        require VeskIO::scalar; my ($folder) = grep { -d "$_/auto" } @INC;
        Cwd::sys_abspath("$folder/auto/VeskIO/scalar/" . DynaLoader::mod2fname([qw(VeskIO scalar)]) . '.dll'))"),
                       "LongModu.dll");
    void* module = os2::dlopen("LongModuleName.dll", 0);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(os2::dlsym(module, "absent"), nullptr);
    EXPECT_TRUE(std::string_view(os2::dlerror()).starts_with("SYS0127"));
    // Reading the error clears it, so a second call has nothing to tell.
    EXPECT_EQ(os2::dlerror(), nullptr);
    EXPECT_EQ(os2::dlclose(module), 0);
    // The address of the variable is no handle from dlopen, and it is turned down with an error
    // code.
    EXPECT_EQ(os2::dlclose(&module), 2);
    EXPECT_EQ(os2::dlopen("Short.dll", 0), nullptr);
    EXPECT_NE(strstr(os2::dlerror(), "possible problematic module: '"), nullptr);
}

TEST_F(Os2, PostedMessagesAreServedAndCounted) {
    using namespace host::pm;
    constexpr U32 ORDINARY = 0x1000;
    U32 queue = Vesk_Register_MQ(Queue::NO_MORPH);
    EXPECT_EQ(evaluate("OS2::mytype(3)"), "2");
    for (U32 number : {ORDINARY, ORDINARY, WINDOW_CREATED, WINDOW_DESTROYED, ORDINARY}) {
        post_message(queue, {.number = number});
    }
    // Serving stops at the message that creates a window and returns 1. Two ordinary messages and
    // that one were counted, which takes the counter from 5 to 8.
    EXPECT_EQ(evaluate("my $count = '5'; OS2::Process_Messages(1, $count) . qq( $count)"), "1 8");
    // Goes on where the last call stopped, meets the destroyed window and returns -1. One ordinary
    // message is left for the next line.
    EXPECT_EQ(Vesk_Process_Messages(true, nullptr), -1);
    EXPECT_EQ(Vesk_Serve_Messages(false), 1);
    post_message(queue, {.number = QUIT});
    EXPECT_TRUE(error_of([] { Vesk_Serve_Messages(true); }).starts_with("QUITing..."));
    Vesk_Deregister_MQ(Queue::NO_MORPH);
}

TEST_F(Os2, AQueueThatCannotBeCreatedIsNotCounted) {
    U32 anchor = Vesk_hab_GET();
    S_set_process_type(host::ProcessType::PM);
    // Makes a queue directly, past the counted registration, so that the attempt to create another
    // one fails.
    PMWIN_entries.create_queue(anchor, 1);
    EXPECT_TRUE(evaluate("OS2::MorphPM(1)").starts_with("died: Cannot create a message queue, or morph"));
    // A failed attempt must leave the count at zero, or later registrations would rely on a queue
    // that was not created for them.
    EXPECT_EQ(OS2_Vesk_data.hmq_refcnt, 0);
}

TEST_F(Os2, AnOverlongListGoesThroughAResponseFile) {
    std::string filler(host::argument_limit(), 'x');
    fs::create_directory("work");
    // The response file is made in the current directory. An empty folder of its own shows whether
    // one was left behind.
    fs::current_path("work");
    // The program receives "@" and a file name. It strips the "@" and copies the file, because the
    // original is gone once the child has been waited for.
    std::ofstream("../copier") << "#!/bin/sh\ncp \"${1#@}\" ../copied\n";
    fs::permissions("../copier", fs::perms::owner_all);
    auto start = [&] {
        return S_spawn_with_response_file_l(SpawnCall::spawn, host::SpawnMode::NO_WAIT, "../copier", "copier", "a\nb",
                                            filler.c_str());
    };
    EXPECT_EQ(S_wait_spawned_child(host::SpawnMode::WAIT, start()), 0);
    // The file has one argument to a line, so the newline inside "a\nb" had to become a blank.
    // Comparing within EXPECT_TRUE keeps the huge text out of a failure message.
    EXPECT_TRUE(evaluate("open my $in, '<', '../copied'; local $/; <$in>") == "a b\n" + filler + "\n");
    EXPECT_TRUE(fs::is_empty("."));

    rlimit before;
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = {1000, before.rlim_max};
    // By default this signal ends the process when the limit is exceeded. Ignored, it lets the
    // write fail with an error that the code can handle.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    int result = start();
    // The limit applies to the whole process, so it is lifted before anything else is written or
    // reported.
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fs::is_empty("."));
}

TEST_F(Os2, TemporaryFilesArePrivate) {
    fs::create_directory("temporary");
    setenv("TMP", "temporary", true);
    FILE* nameless = my_tmpfile();
    ASSERT_NE(nameless, nullptr);
    // The file is open but has no entry in the folder, so no other program can find it by name.
    EXPECT_TRUE(fs::is_empty("temporary"));
    fclose(nameless);

    char name[PATH_MAX];
    EXPECT_TRUE(std::string_view(my_tmpnam(name)).starts_with("temporary/vktmp"));
    // The name comes with a file already created under it, which its owner alone can read and
    // write.
    EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
