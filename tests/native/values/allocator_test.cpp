// The bucket heap. It is called directly, as a sanitized build sends the Vesk_malloc family to the host.
#include <cstring>
#include <random>

#include "interpreter.h"
#include "values/malloc/heap.h"

using Allocator = InterpreterTest;

static uintptr_t offset_in_chunk(void* block) { return reinterpret_cast<uintptr_t>(block) % heap::CHUNK; }

// Takes memory behind the heap's back: each size is asked for until it is refused, then half of
// it, down to about one chunk.
static void exhaust_the_system() {
    for (intptr_t size = 1 << 30; size >= intptr_t{heap::CHUNK}; size /= 2) {
        while (reinterpret_cast<intptr_t>(host::sbrk(size)) != -1) {
        }
    }
}

TEST(Heap, RoundsRequestsUpToBuckets) {
    // From 81 bytes on, 4 bytes of a power of two are not usable: 124 is 128 - 4 and 4092 is 4096
    // - 4. The largest buckets here add a page: 36860 is 32768 + 4096 - 4, and 69628 is 65536 +
    // 4096 - 4.
    const std::pair<size_t, size_t> sizes[] = {{0, 4},         {5, 8},         {17, 24},       {80, 80},
                                               {81, 124},      {125, 252},     {2044, 2044},   {2045, 4092},
                                               {32763, 36860}, {32764, 36860}, {36860, 36860}, {36861, 69628}};
    for (auto [asked, usable] : sizes) {
        EXPECT_EQ(Vesk_malloc_good_size(asked), usable) << asked;
        EXPECT_EQ(heap::block_size(heap::allocate(asked)), usable) << asked;
    }
}

TEST(Heap, ResizesInPlaceWhereItCan) {
    void* small = heap::allocate(100);
    EXPECT_EQ(offset_in_chunk(small), 60u);
    // The blocks are neighbours: 188 - 60 is 128, the 124 usable bytes and 4 more.
    EXPECT_EQ(offset_in_chunk(heap::allocate(100)), 188u);
    // 81 is the smallest request that still belongs to the bucket of 124 bytes, so the block stays
    // where it is.
    EXPECT_EQ(heap::resize(small, 81), small);
    // A size of 0 does not free the block; it leaves one of the smallest size.
    EXPECT_EQ(heap::block_size(heap::resize(small, 0)), 4u);

    void* last = heap::allocate(5000);
    // Nothing has been allocated after this block, so it can grow a hundredfold without moving.
    EXPECT_EQ(heap::resize(last, 500000), last);
    EXPECT_GE(heap::block_size(last), 500000u);
}

// Every block is filled to its usable size, so any overlap shows. Foreign calls of sbrk put regions out of line.
TEST(Heap, BlocksNeverOverlap) {
    // The default seed makes each run take the same steps, so a failing step can be repeated.
    std::minstd_rand random;
    U8* blocks[200] = {};
    for (int step = 0; step < 6000; step++) {
        // The index is also the byte that fills the block. The 200 indices fit a U8, so no two
        // blocks share a mark.
        U8 mark = random() % std::size(blocks);
        U8*& block = blocks[mark];
        if (block) {
            std::string expected(heap::block_size(block), mark);
            ASSERT_EQ(memcmp(block, expected.data(), expected.size()), 0) << step;
        }
        if (step % 50 == 0) host::sbrk(random() % 3000);
        // About half of the steps leave null here, so the resize below allocates afresh; the
        // others resize a live block.
        if (random() % 2) heap::release(std::exchange(block, nullptr));
        // The limit is itself random, from 2 to 131072, so small sizes come up often and large
        // ones still occur.
        block = static_cast<U8*>(heap::resize(block, random() % (2 << random() % 17)));
        memset(block, mark, heap::block_size(block));
    }
}

// A block given back by its size goes to the list that it came from, whether or not its chunk is read.
TEST(Heap, TakesABlockBackByItsSize) {
    for (size_t size : {1, 4, 5, 43, 48, 49, 79, 80, 81, 300, 5000}) {
        void* block = heap::allocate(size);
        heap::release_of_size(block, size);
        // A list hands out the block that it got last, so the same address shows that the block
        // went to the right list.
        EXPECT_EQ(heap::allocate(size), block) << size;
        EXPECT_EQ(heap::block_size(block), Vesk_malloc_good_size(size)) << size;
    }
}

TEST(Heap, ReadsItsOptions) {
    setenv("VESK_MALLOC_OPT", "F=1M=;P=7;G=65536x", true);
    // Capturing starts before the allocation, since that is what makes the heap read the variable
    // and complain about it.
    testing::internal::CaptureStderr();
    EXPECT_NE(heap::allocate(100000), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unrecognized part of VESK_MALLOC_OPT: \"x\"\n");
    EXPECT_EQ(std::vector(MallocCfg_ptr, MallocCfg_ptr + MALLOC_FILL_DEAD), std::vector({49152, 0, 3, 3, 7, 150}));
    EXPECT_EQ(MallocCfg_ptr[MALLOC_ENVIRONMENT_READ], 1);
}

TEST(Heap, IgnoresABlockThatItNeverHandedOut) {
    // 508 is 512 - 4, so the address lies at the end of the block's usable bytes.
    void* unused = static_cast<char*>(heap::allocate(500)) + 508;
    // Without a current statement the complaints name no place in a program.
    VK_curcop = nullptr;
    testing::internal::CaptureStderr();
    heap::release(unused);
    EXPECT_EQ(heap::resize(unused, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad free() ignored (VESK_CORE)\nBad realloc() ignored\n");
}

TEST_F(Allocator, RefusesWhatCannotFit) {
    // The plus turns each lambda into a function pointer, which gives the list one element type.
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits.
    for (auto request : {+[] { Vesk_calloc(1 << 16, 1 << 16); }, +[] { heap::allocate(UV_MAX); },
                         +[] { heap::allocate(IV_MAX); }, +[] { heap::resize(heap::allocate(1 << 20), UV_MAX - 8); }}) {
        EXPECT_TRUE(error_of(request).starts_with("Out of memory during ridiculously large request"));
    }
}

TEST_F(Allocator, DiesOnTheReserveWhenTheSystemHasNoMore) {
    constexpr size_t RESERVE = 60000;
    char* buffer = static_cast<char*>(heap::allocate(RESERVE));
    SV* reserve = Vesk_get_sv("\015", LOOKUP_ADD);
    reserve->upgrade(SvType::PV);
    // The scalar takes the heap block itself as its string buffer. All this is set up before the
    // system is exhausted, while allocation still works.
    reserve->pv() = buffer;
    reserve->len() = RESERVE;
    reserve->set_flags(SvFlag::STRING);
    EXPECT_EQ(set_emergency_buffer(buffer, RESERVE), -1);
    exhaust_the_system();

    auto devour = [] {
        while (true) heap::allocate(4000);
    };
    EXPECT_TRUE(error_of([] {
                    // The message gives the size of the bucket: 16777216 + 4096 = 16781312. In the
                    // next case 4000 becomes 4096.
                    heap::allocate(1 << 24);
                }).starts_with("Out of memory during \"large\" request for 16781312 bytes"));
    EXPECT_TRUE(error_of(devour).starts_with("Out of memory during request for 4096 bytes, total sbrk() is "));
    // The reserve has been spent, and its variable no longer holds the buffer.
    EXPECT_FALSE(reserve->is_defined());
    // With this set, a failed request returns null instead of dying. It is cleared again so that
    // it does not reach beyond this call.
    VK_nomemok = true;
    EXPECT_EQ(heap::allocate(1 << 24), nullptr);
    VK_nomemok = false;
}

TEST_F(Allocator, WithoutAReserveTheProgramEndsWithAMessage) {
    auto devour = [] {
        exhaust_the_system();
        for (size_t size = 8192; size > 0; size /= 2) {
            // Larger sizes may fail quietly, which uses up what is left in the heap's own lists.
            // Only the requests for 1 byte may end the program, and that size is the one in the
            // message.
            VK_nomemok = size > 1;
            while (heap::allocate(size)) continue;
        }
    };
    EXPECT_EXIT(devour(), testing::ExitedWithCode(1), "^Out of memory during request for 1 bytes, total sbrk");
}

TEST_F(Allocator, KeepsStatistics) {
    UV free_counts[MALLOC_BUCKETS], carved_counts[MALLOC_BUCKETS];
    mstats stats = {free_counts, carved_counts};
    // 4194304 + 4096 is 4198400, the top bucket in the report below. The block is released so that
    // it counts as free.
    heap::release(heap::allocate(1 << 22));
    Vesk_get_mstats(&stats, MALLOC_BUCKETS, false);
    EXPECT_EQ(stats.top_bucket, 44);
    EXPECT_EQ(free_counts[44], 1u);
    // Every byte that came from the system belongs to exactly one of these sums.
    EXPECT_EQ(stats.carved_bytes + stats.start_slack + stats.chain_bytes + stats.remains + stats.slack_bytes,
              stats.region_bytes);

    testing::internal::CaptureStderr();
    Vesk_dump_mstats("now");
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(report.starts_with("Memory allocation statistics now (buckets 4(4)..4198396(4198400)")) << report;
    EXPECT_NE(report.find("Total sbrk(): " + std::to_string(stats.region_bytes)), report.npos) << report;
}

TEST_F(Allocator, AnIntegerInAnArrayCostsAtMost24Bytes) {
    constexpr U32 COUNT = 1'000'000;
    U32 before = heap::state.region_bytes();
    AV* numbers = mortal(new_array());
    for (U32 i = 0; i < COUNT; i++) Vesk_av_push(numbers, Vesk_newSViv(i));
    // In a sanitized build the array's block comes from the host and is missing from the regions,
    // so its size is added.
    U32 bytes = heap::state.region_bytes() - before + (heap::SANITIZED ? Vesk_malloced_size(numbers->array()) : 0);
    RecordProperty("bytes", bytes);
    EXPECT_LE(bytes, 24 * COUNT);
}

TEST_F(Allocator, SetsTheEnvironment) {
    std::string name(100, 'N');
    EXPECT_EQ(Vesk_putenv(name.c_str()), -1);
    // The first equals sign ends the name; later ones belong to the value.
    EXPECT_EQ(Vesk_putenv((name + "=a=b").c_str()), 0);
    EXPECT_STREQ(getenv(name.c_str()), "a=b");
}
