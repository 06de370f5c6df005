// The 90-byte rendezvous messages field by field, the Blowfish-CFB64 encryption and the
// X25519 key agreement.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lookup/RendezvousCipher.h"
#include "lookup/RendezvousKeyAgreement.h"
#include "lookup/RendezvousMessage.h"
#include "support/Hex.h"

namespace {

// Counts up from first and wraps after 0xff. Neighbouring bytes differ, so a field written one
// byte off or in reverse shows up: filled<32>(0x30) ends with 0x4f.
template <std::size_t N> std::array<std::uint8_t, N> filled(std::uint8_t first)
{
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i)
        a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

bool allZeroFrom(const RendezvousBytes& b, std::size_t from)
{
    for (std::size_t i = from; i < b.size(); ++i) {
        if (b[i] != 0)
            return false;
    }
    return true;
}

} // namespace

TEST(RendezvousMessageLayout, RegisterFields)
{
    RendezvousRegister m;
    m.token = 0x01020304;
    m.id = filled<16>(0x10);
    m.pin = filled<4>(0x40);
    m.reserved = filled<4>(0x50);
    m.mode = 0x60;
    m.local = {0x7f000003, 0x1f90};
    const RendezvousBytes b = encodeRendezvous(m);
    EXPECT_EQ(b[0], RDV_REGISTER);
    EXPECT_EQ(hexOf(&b[1], 4), "01020304");
    EXPECT_EQ(b[5], 0x10);
    EXPECT_EQ(b[20], 0x1f);
    EXPECT_EQ(hexOf(&b[21], 4), "40414243");
    EXPECT_EQ(hexOf(&b[25], 4), "50515253");
    EXPECT_EQ(b[29], 0x60);
    EXPECT_EQ(hexOf(&b[30], 2), "1f90");     // port in network order
    EXPECT_EQ(hexOf(&b[32], 4), "7f000003"); // 127.0.0.3
    EXPECT_TRUE(allZeroFrom(b, 36));
    RendezvousRegister back;
    ASSERT_TRUE(decodeRendezvous(b, back));
    EXPECT_EQ(back.token, m.token);
    EXPECT_EQ(back.local.address, m.local.address);
    EXPECT_EQ(back.local.port, m.local.port);
}

// Built by hand and not with an encoder, so a mistake shared by both directions cannot hide. The
// key fills 5 to 36, and the two endpoints of 6 bytes each start at 37 and 43.
TEST(RendezvousMessageLayout, PeerEndpointsFields)
{
    RendezvousBytes b{};
    b[0] = RDV_PEER_ENDPOINTS;
    const auto key = filled<32>(0x80);
    std::memcpy(&b[5], key.data(), 32);
    const std::uint8_t first[] = {0x12, 0x34, 127, 0, 0, 5};
    const std::uint8_t second[] = {0x56, 0x78, 10, 1, 2, 3};
    std::memcpy(&b[37], first, 6);
    std::memcpy(&b[43], second, 6);
    RendezvousPeerEndpoints m;
    ASSERT_TRUE(decodeRendezvous(b, m));
    EXPECT_EQ(m.peerKey, key);
    EXPECT_EQ(m.first.port, 0x1234);
    EXPECT_EQ(m.first.address, 0x7f000005u);
    EXPECT_EQ(m.second.port, 0x5678);
    EXPECT_EQ(m.second.address, 0x0a010203u);
}

TEST(RendezvousMessageLayout, PunchAndReplyFields)
{
    RendezvousPunch p;
    p.token = 0xa0b0c0d0;
    p.senderId = filled<16>(0x10);
    p.senderKey = filled<32>(0x30);
    p.name = makeRendezvousName("client");
    const RendezvousBytes b = encodeRendezvous(p);
    EXPECT_EQ(b[0], RDV_PUNCH);
    EXPECT_EQ(hexOf(&b[1], 4), "a0b0c0d0");
    EXPECT_EQ(b[5], 0x10);
    EXPECT_EQ(b[21], 0x30);
    EXPECT_EQ(b[52], 0x4f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[53])), "client");
    EXPECT_EQ(b[89], 0);

    RendezvousPunchReply r;
    r.token = 1;
    r.senderId = filled<16>(0x10);
    r.name = filled<37>(0x41);
    r.senderKey = filled<32>(0x90);
    const RendezvousBytes rb = encodeRendezvous(r);
    EXPECT_EQ(rb[0], RDV_PUNCH_REPLY);
    EXPECT_EQ(rb[21], 0x41);
    EXPECT_EQ(rb[57], 0x41 + 36);
    EXPECT_EQ(rb[58], 0x90);
    EXPECT_EQ(rb[89], 0x90 + 31);
}

TEST(RendezvousMessageLayout, ServerAnswers)
{
    RendezvousBytes ack{};
    ack[0] = RDV_REGISTER_ACK;
    ack[5] = 0xa1;
    ack[8] = 0xd4;
    ack[9] = 7;
    RendezvousRegisterAck a;
    ASSERT_TRUE(decodeRendezvous(ack, a));
    EXPECT_EQ(a.reserved[0], 0xa1);
    EXPECT_EQ(a.reserved[3], 0xd4);
    EXPECT_EQ(a.result, 7);

    RendezvousWrongPin w;
    w.peerId = filled<16>(0x10);
    w.peerPin = filled<4>(0x40);
    const RendezvousBytes wb = encodeRendezvous(w);
    EXPECT_EQ(hexOf(&wb[1], 4), "00000000");
    EXPECT_EQ(wb[5], 0x10);
    EXPECT_EQ(hexOf(&wb[21], 4), "40414243");

    RendezvousKeyOffer o;
    o.publicValue = filled<32>(1);
    const RendezvousBytes ob = encodeRendezvous(o);
    EXPECT_EQ(hexOf(&ob[0], 6), "010000000001");
    EXPECT_EQ(ob[36], 32);
    EXPECT_TRUE(allZeroFrom(ob, 37));
}

// The first decode succeeds, so the refusals that follow come from the size (89, 91 and 0 bytes)
// or from the type byte alone. A longer message is refused, not cut to 90.
TEST(RendezvousMessageLayout, DecodersRefuseOtherSizesAndTypes)
{
    RendezvousPunch p;
    const RendezvousBytes b = encodeRendezvous(p);
    RendezvousPunch out;
    EXPECT_TRUE(decodeRendezvous(b, out));
    EXPECT_FALSE(decodeRendezvous(std::span<const std::uint8_t>(b.data(), 89), out));
    std::vector<std::uint8_t> longer(b.begin(), b.end());
    longer.push_back(0);
    EXPECT_FALSE(decodeRendezvous(longer, out));
    RendezvousPunchReply reply;
    EXPECT_FALSE(decodeRendezvous(b, reply));
    EXPECT_FALSE(decodeRendezvous(std::span<const std::uint8_t>(), out));
}

// The field holds 37 bytes, and building it keeps the last one zero, so 50 letters become 36.
// Reading cannot count on that zero and must stop at the field's end. Bytes after the first zero
// are not part of the text.
TEST(RendezvousMessageLayout, NameField)
{
    const std::string longName(50, 'n');
    const RendezvousName f = makeRendezvousName(longName);
    EXPECT_EQ(f[35], 'n');
    EXPECT_EQ(f[36], 0);
    EXPECT_EQ(rendezvousNameText(f), std::string(36, 'n'));
    // A received field without a zero byte is read to its end.
    RendezvousName full{};
    full.fill('A');
    EXPECT_EQ(rendezvousNameText(full), std::string(37, 'A'));
    RendezvousName early{};
    early[0] = 'x';
    early[2] = 'y';
    EXPECT_EQ(rendezvousNameText(early), "x");
}

TEST(RendezvousCipher, MatchesAnIndependentImplementation)
{
    // Blowfish-CFB64 of bytes 0..89 under key 0..31 and the fixed IV, as computed by
    // python3-cryptography.
    RendezvousKey key{};
    RendezvousBytes plain{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i);
    RendezvousBytes cipher{};
    ASSERT_TRUE(encryptRendezvousMessage(key, plain, cipher));
    EXPECT_EQ(hexOf(cipher.data(), cipher.size()),
              "8eba8953dbd42f7e5336c3f9a132ea55f61813b95352578fa3020371c6c654b14fc0bd92f9cf26631836f0ca04fe970a"
              "529806c38a4df1ab0381a2532d1a509b45d673b2f2d9ad76d8fe0ecdecfcf045a3532908175ab59b0b35");
}

// A call carries no cipher state over from the one before, so equal input gives equal output and a
// message can be decrypted without the earlier ones. If the position in the IV were kept, the
// second result would differ.
TEST(RendezvousCipher, EveryMessageStartsAtIvOffsetZero)
{
    const RendezvousKey key = filled<32>(7);
    RendezvousBytes plain{};
    plain[0] = RDV_KEEPALIVE;
    RendezvousBytes first{}, second{}, back{};
    ASSERT_TRUE(encryptRendezvousMessage(key, plain, first));
    ASSERT_TRUE(encryptRendezvousMessage(key, plain, second));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, plain);
    ASSERT_TRUE(decryptRendezvousMessage(key, first, back));
    EXPECT_EQ(back, plain);
    RendezvousBytes other{};
    ASSERT_TRUE(encryptRendezvousMessage(filled<32>(8), plain, other));
    EXPECT_NE(other, first);
}

// Each side loads the group, makes its key pair, writes its public value and then combines the
// other's value with its own private key. Every step returns 0 on success. The last check rules
// out two sides agreeing on nothing but zeros.
TEST(RendezvousKeys, BothSidesAgree)
{
    RendezvousKeyAgreement a, b;
    ASSERT_EQ(a.loadGroup(), 0);
    ASSERT_EQ(b.loadGroup(), 0);
    ASSERT_EQ(a.generateKeyPair(), 0);
    ASSERT_EQ(b.generateKeyPair(), 0);
    RendezvousKey pa{}, pb{}, sa{}, sb{};
    ASSERT_EQ(a.writePublicValue(pa), 0);
    ASSERT_EQ(b.writePublicValue(pb), 0);
    EXPECT_NE(pa, pb);
    ASSERT_EQ(a.computeSharedSecret(pb, sa), 0);
    ASSERT_EQ(b.computeSharedSecret(pa, sb), 0);
    EXPECT_EQ(sa, sb);
    EXPECT_NE(sa, RendezvousKey{});
}

TEST(RendezvousKeys, RefusesZeroAndSmallOrderValues)
{
    RendezvousKeyAgreement a;
    ASSERT_EQ(a.loadGroup(), 0);
    ASSERT_EQ(a.generateKeyPair(), 0);
    // Big-endian u-coordinates: 0, 1, p - 1, and the two points of order 8.
    for (const char* h : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0000000000000000000000000000000000000000000000000000000000000001",
                          "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
                          "00b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0",
                          "57119fd0dd4e22d8868e1c58c45c44045bef839c55b1d0b1248c50a3bc959c5f"}) {
        RendezvousKey secret{};
        EXPECT_NE(a.computeSharedSecret(bytesFromHex<32>(h), secret), 0) << h;
    }
}
