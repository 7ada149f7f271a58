// What only an extension does with streams: pushing data back, reopening, layers of its own, the C library's streams.
#include <fcntl.h>

#include <fstream>
#include <sstream>

#include "interpreter.h"

using Streams = InterpreterTest;

// The temporary ofstream is destroyed at the end of its own statement, so the bytes are on disk
// before the layer under test opens the same name. The -1 says that no descriptor exists yet, and
// the name goes in as a list of one value. With mode "w" the open empties the file again, so those
// callers pass "".
static VeskIO* holding(const std::string& bytes, const char* layers = nullptr, const char* mode = "r") {
    std::ofstream("file") << bytes;
    SV* name = mortal_string("file");
    return VeskIO_openn(layers, mode, -1, 0, 0, nullptr, 1, &name);
}

// Reads through a separate C++ stream, so it sees what has reached the file and not what still
// sits in a VeskIO buffer. The flush checks below depend on that difference.
static std::string contents(const char* path) { return (std::stringstream() << std::ifstream(path).rdbuf()).str(); }

// The byte stays an int until it has been compared, so that a 0xFF byte is not taken for EOF. A
// read error ends the loop just as the end of the file does.
static std::string rest_of(VeskIO* f) {
    std::string text;
    for (int byte; (byte = VeskIO_getc(f)) != EOF;) text += static_cast<char>(byte);
    return text;
}

TEST_F(Streams, PushedBackBytesComeFirstAndInOrder) {
    for (const char* layers : {":raw", ":unix", ":stdio"}) {
        VeskIO* f = holding("abcd", layers);
        EXPECT_EQ(VeskIO_getc(f), 'a');
        // 20002 bytes, though one byte has been read so far. The pushed text cannot fit into the
        // room that 'a' left, so a layer has to find space elsewhere and still return to "bcd"
        // afterwards.
        std::string many = "<" + std::string(20000, '-') + ">";
        EXPECT_EQ(Vesk_VeskIO_unread(f, many.data(), many.size()), static_cast<ssize_t>(many.size())) << layers;
        // Pushing back EOF is refused and adds nothing, or the text read next would hold a stray
        // byte.
        EXPECT_EQ(VeskIO_ungetc(f, EOF), EOF);
        EXPECT_TRUE(rest_of(f) == many + "bcd") << layers;
        // The handle is at the end of the file here, and a byte can still be pushed back.
        EXPECT_EQ(VeskIO_ungetc(f, 'z'), 'z');
        EXPECT_EQ(Vesk_VeskIO_close(f), 0);
        // A closed handle's slot is handed out again at once, so an old pointer may soon denote
        // another stream and must not be kept after the close.
        EXPECT_EQ(VeskIO_allocate(), f);
    }
}

TEST_F(Streams, CrlfOffersItsBufferALineAtATime) {
    VeskIO* f = holding("ab\r\ncd\r\n", ":crlf");
    ASSERT_EQ(Vesk_VeskIO_fill(f), 0);
    ASSERT_TRUE(VeskIO_fast_gets(f));
    // The buffer holds eight raw bytes, but the count stops at the first line end: "ab\r\n" is
    // offered as the three characters "ab\n".
    ASSERT_EQ(Vesk_VeskIO_get_cnt(f), 3);
    EXPECT_EQ(std::string(Vesk_VeskIO_get_ptr(f), 3), "ab\n");
    Vesk_VeskIO_set_cnt(f, 0);
    // Taking the three offered characters moves the raw position by four, since the "\r" counts in
    // the file.
    EXPECT_EQ(Vesk_VeskIO_tell(f), 4);

    SV* position = Vesk_sv_newmortal();
    EXPECT_EQ(VeskIO_getpos(f, position), 0);
    // Pushing back works from the end of the text: "\n" needs two of the four consumed bytes, for
    // "\r\n", then 'z' and 'y' take one each. No room is left for 'x', so the result is 3 and
    // reading goes on with "yz\n".
    EXPECT_EQ(Vesk_VeskIO_unread(f, "xyz\n", 4), 3) << "what does not fit is dropped";
    EXPECT_EQ(rest_of(f), "yz\ncd\n");
    // Returning to the saved position, raw offset 4, also drops what was pushed back, so the next
    // text comes from the file.
    EXPECT_EQ(VeskIO_setpos(f, position), 0);
    EXPECT_EQ(rest_of(f), "cd\n");
    EXPECT_EQ(VeskIO_setpos(f, mortal_string("1234567")), -1);
}

TEST_F(Streams, ReopenKeepsTheLayersAndFlushesTheOldFile) {
    // The line end shows whether the layer survived the reopening: under :crlf "new\n" arrives as
    // "new\r\n", under :stdio it stays as it is.
    for (auto [layers, written] : {std::pair{":crlf", "new\r\n"}, {":stdio", "new\n"}}) {
        VeskIO* f = holding("", layers, "w");
        VeskIO_puts(f, "old");
        ASSERT_EQ(VeskIO_reopen("other", "w", f), f);
        VeskIO_printf(f, "%s\n", "new");
        EXPECT_EQ(VeskIO_reopen("no/such", "w", f), nullptr);
        EXPECT_EQ(contents("file") + contents("other"), std::string("old") + written);
        // After the failed reopening the handle must not accept output. A buffering layer may take
        // the byte and notice at the flush, so a failure at either step will do.
        EXPECT_TRUE(VeskIO_putc(f, 'x') <= 0 || Vesk_VeskIO_flush(f) != 0) << layers;
        Vesk_VeskIO_close(f);
    }
}

TEST_F(Streams, LineBufferingAndFailedFlushes) {
    VeskIO* f = holding("", ":raw", "w");
    Vesk_VeskIO_setlinebuf(f);
    EXPECT_EQ(VeskIO_puts(f, "abcd\nefghi"), 10);
    // The five bytes up to the newline are written at once, and "efghi" waits in the buffer.
    EXPECT_EQ(contents("file"), "abcd\n");
    for (const char* mode : {"wb", "wt"}) {
        // On Linux, /dev/full opens normally and fails each write for lack of space. The newline
        // in "line\n" forces such a write, hence the -1.
        VeskIO* full = VeskIO_open("/dev/full", mode);
        Vesk_VeskIO_setlinebuf(full);
        EXPECT_EQ(VeskIO_puts(full, "line\n"), -1);
        VeskIO_puts(full, "rest");
        // A null handle stands for the open streams together. One that fails makes the result -1
        // but must not stop the others, as the "efghi" found in the file below shows.
        EXPECT_EQ(Vesk_VeskIO_flush(nullptr), -1);
    }
    EXPECT_EQ(contents("file"), "abcd\nefghi");
}

TEST_F(Streams, APromptShowsBeforeATerminalIsRead) {
    int keyboard = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_EQ(unlockpt(keyboard), 0);
    VeskIO* terminal = VeskIO_fdopen(open(ptsname(keyboard), O_RDONLY | O_NOCTTY), "r");
    VeskIO* prompt = holding("", nullptr, "w");
    Vesk_VeskIO_setlinebuf(prompt);
    VeskIO_puts(prompt, "name? ");
    // A terminal hands over input by the line, so "a\n" has to be waiting before the read, which
    // would block otherwise.
    ASSERT_EQ(write(keyboard, "a\n", 2), 2);
    EXPECT_EQ(VeskIO_getc(terminal), 'a');
    // The prompt has no newline, so line buffering alone would hold it back. Reading from the
    // terminal is what pushes it out.
    EXPECT_EQ(contents("file"), "name? ");
}

TEST_F(Streams, ExchangeWithTheCLibrary) {
    for (bool exports : {true, false}) {
        VeskIO* f = holding("", nullptr, "w");
        int fd = Vesk_VeskIO_fileno(f);
        VeskIO_putc(f, '1');
        // Both ways must give a C stream that a later findFILE finds again, whether it was
        // exported or made by the search.
        FILE* stream = exports ? VeskIO_exportFILE(f, nullptr) : VeskIO_findFILE(f);
        EXPECT_EQ(VeskIO_findFILE(f), stream);
        fputs("2", stream);
        // Two buffers share one file here. The C stream has to be emptied before '3' is written,
        // or the digits could arrive out of order.
        fflush(stream);
        VeskIO_releaseFILE(f, stream);
        VeskIO_putc(f, '3');
        EXPECT_EQ(VeskIOUnix_refcnt(fd), 1);
        EXPECT_EQ(Vesk_VeskIO_close(f), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        // The C stream outlives the handle and is freed here. Its buffer was emptied above, so
        // nothing is written now.
        fclose(stream);
        EXPECT_EQ(contents("file"), "123");
    }
    VeskIO* imported = VeskIO_importFILE(fopen("file", "r"), nullptr);
    char mode[4];
    EXPECT_STREQ(VeskIO_modestr(imported, mode), "rb");
    EXPECT_EQ(rest_of(imported), "123");

    // The descriptor is closed behind the handle's back, so that both the duplication and the
    // close have an error to report.
    close(Vesk_VeskIO_fileno(imported));
    EXPECT_EQ(VeskIO_fdupopen(imported, nullptr, 0), nullptr);
    EXPECT_EQ(Vesk_VeskIO_close(imported), -1);
}

TEST_F(Streams, ALayerOfOnesOwn) {
    static const VeskIO_function_table shouting = {
        .name = "shout",
        .size = sizeof(VeskIO_layer),
        .pushed = VeskIOBase_pushed,
        .write = [](VeskIO* f, const void* data, size_t) -> ssize_t {
            // Takes one byte whatever the size given and reports that, so the caller comes back
            // with the rest: "ab" needs two calls. The byte goes to the layer below, since writing
            // to f itself would enter this function again.
            return VeskIO_putc((*f)->lower(), toupper(*static_cast<const char*>(data)));
        },
    };
    VeskIO_define_layer(&shouting);
    // The layer's argument may hold nested parentheses. The plain binmode takes the layer off
    // again, which is why 'c' stays small.
    EXPECT_EQ(evaluate("open F, '>:shout(a(b))', 'file'; print F 'ab'; binmode F; print F 'c'; close F"), "1");
    EXPECT_EQ(contents("file"), "ABc");

    // Static, because a lambda without captures can name it only then.
    static const VeskIO_function_table foreign = {.fsize = 100, .name = "foreign"};
    EXPECT_TRUE(
        error_of([] {
            VeskIO_push(VeskIO_allocate(), &foreign, "r", nullptr);
        }).starts_with("VeskIO layer function table size (100) does not match size expected by this vesk (112)"));
    EXPECT_EQ(error_of([] { VeskIOUnix_refcnt_dec(-1); }), "refcnt_dec: fd -1 < 0\n");
}
