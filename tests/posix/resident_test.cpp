// What a body's block holds in memory while the bytes come: pages are faulted in ahead of the
// receives, but never much further than what has arrived, so a transfer that stalls early (or
// many slow ones at once) holds little that it did not receive. POSIX only: it asks the system
// which pages are resident.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "http/byte_buffer.h"

namespace bgfetch::http {
namespace {

// The bytes of [data, data + size) whose pages are resident, in whole pages.
std::size_t ResidentBytes(const char* data, std::size_t size)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
    std::vector<unsigned char> pages((end - start) / page);
    if (::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) {
        ADD_FAILURE() << "mincore: " << std::strerror(errno);
        return 0;
    }
    std::size_t resident = 0;
    for (unsigned char p : pages) resident += (p & 1) != 0;
    return resident * page;
}

TEST(ResidentPages, ABlockHoldsLittleMoreThanWhatHasArrived)
{
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    ByteBuffer buffer(std::size_t{1} << 30);
    // What a large Content-Length reserves up front.
    ASSERT_TRUE(buffer.Reserve(64 * kMiB));
    struct Step {
        std::size_t arrived;
        std::size_t atMost;  // resident bytes of the whole block
    };
    // As far ahead as what has arrived, from 256 KiB up to 4 MiB; a few pages of slack for the
    // C library's own header and the page the block begins in.
    const Step steps[] = {
        {64 * kKiB, 64 * kKiB + 256 * kKiB + 16 * kKiB},
        {1 * kMiB, 2 * kMiB + 16 * kKiB},
        {12 * kMiB, 16 * kMiB + 16 * kKiB},
    };
    for (const Step& step : steps) {
        while (buffer.size() < step.arrived) {
            ASSERT_EQ(buffer.ReserveMore(4096), Failure::None);
            std::memset(buffer.end(), 'b', 4096);
            buffer.Commit(4096);
        }
        const std::size_t resident = ResidentBytes(buffer.data(), buffer.capacity());
        EXPECT_GE(resident, step.arrived);
        EXPECT_LE(resident, step.atMost) << "after " << step.arrived / kKiB << " KiB";
    }
}

}  // namespace
}  // namespace bgfetch::http
