/*
 * Checks a SHA-1 context against fixed digests, compared as lower-case hex text. A context takes
 * Update calls in any number, then Final, then GetDigest; the helpers run that sequence on a fresh
 * context, so the vectors do not depend on one another. The messages go in whole and byte by byte,
 * which must give the same digest however the input falls across the 64-byte blocks.
 */
#include "common/sha1context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The high half of a byte comes first, so 0xA9 becomes "a9", matching the expected texts.
std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Call this after Final. A refused digest is reported with EXPECT because a fatal ASSERT cannot be
// used in a function that returns a value.
std::string Digest(Sha1Context& context)
{
    uint8_t digest[Sha1Context::kDigestBytes];
    EXPECT_TRUE(context.GetDigest(digest));
    return Hex(digest, sizeof(digest));
}

std::string DigestWhole(const std::string& message)
{
    Sha1Context context;
    context.Update(message.data(), static_cast<uint32_t>(message.size()));
    context.Final();
    return Digest(context);
}

std::string DigestByteByByte(const std::string& message)
{
    Sha1Context context;
    // An empty message makes no Update call here, while DigestWhole makes one with length 0; both
    // must reach the same digest.
    for (char c : message)
        context.Update(&c, 1);
    context.Final();
    return Digest(context);
}

TEST(Sha1ContextTest, PublishedAndBoundaryVectors)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    // SHA-1 appends one marker byte and an 8-byte length: 55 + 1 + 8 fills a 64-byte block
    // exactly, and 56 no longer fits.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        // Padding fits in the block, spills into a second one, starts a new one.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(DigestWhole(c.message), c.digest);
        EXPECT_EQ(DigestByteByByte(c.message), c.digest);
    }
}

TEST(Sha1ContextTest, UnevenChunksAndReuseAfterReset)
{
    const std::string message(1000, 'x');
    Sha1Context context;
    // The chunk sizes run 1, 4, 13, 40, 121, 102 and so on, some over a block and some under. The
    // position moves on by the old size before the next is computed, and min cuts the last chunk
    // to what is left of the 1000 bytes.
    for (size_t at = 0, chunk = 1; at < message.size(); at += chunk, chunk = chunk * 3 % 131 + 1)
        context.Update(message.data() + at, static_cast<uint32_t>(std::min(chunk, message.size() - at)));
    context.Final();
    const std::string first = Digest(context);
    EXPECT_EQ(first, DigestWhole(message));

    context.Reset();
    context.Update("abc", 3);
    context.Final();
    EXPECT_EQ(Digest(context), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1ContextTest, NullDestinationIsRefused)
{
    Sha1Context context;
    context.Final();
    EXPECT_FALSE(context.GetDigest(nullptr));
}

} // namespace
