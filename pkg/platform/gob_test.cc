/*
 * Pins down the exact bytes the gob encoder produces, by encoding values of small constant record
 * descriptions into a Buffer and comparing them with sequences written out by hand. The expected
 * bytes are built by Stream or as plain byte vectors, while Taken empties the Buffer, so a test
 * that encodes several times with one Encoder sees each message on its own. That matters because
 * an Encoder remembers which types it has defined: the first value brings definitions and later
 * ones do not. The remaining tests compare StreamPrefix with a new Encoder, and check error texts
 * and that a failed call appends nothing.
 */
#include "pkg/platform/gob.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kalvo::platform::gob {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// Bytes from a mix of byte values and ASCII text, as a stream is read.
struct Part {
  // A literal 0x00 lands here and not in the text constructor, since an exact match on int beats a
  // null pointer conversion.
  Part(int b) : bytes{static_cast<std::uint8_t>(b)} {}  // NOLINT: implicit by design
  // The terminating NUL is not copied and no length is added, so a list must spell out the count
  // byte before each text.
  Part(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}  // NOLINT
  Bytes bytes;
};
Bytes Stream(std::initializer_list<Part> parts) {
  Bytes out;
  for (const Part& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

Bytes Taken(Buffer& b) {
  Bytes out(b.Bytes().begin(), b.Bytes().end());
  // The size is no limit on the stream: reading repeats until the buffer is empty.
  std::uint8_t sink[4096];
  while (b.Len() > 0) (void)b.Read(sink);
  return out;
}

constexpr Field kNumbersFields[] = {{"U", &kUint}, {"I", &kInt}};
constexpr Type kNumbers = Record("Numbers", kNumbersFields);

TEST(GobEncoderTest, IntegerEncodings) {
  Buffer out;
  Encoder enc(out);
  // The first value carries the definition; later ones are value messages
  // alone: length, id 65 (ff 82), the fields, 00.
  ASSERT_FALSE(enc.Encode(kNumbers, [](RecordWriter&) {}));
  // clang-format off
  EXPECT_THAT(Taken(out), ElementsAreArray(Stream({
                              0x21, 0xff, 0x81, 0x03, 0x01, 0x01, 0x07, "Numbers", 0x01, 0xff, 0x82,
                              0x00, 0x01, 0x02, 0x01, 0x01, "U", 0x01, 0x06, 0x00, 0x01, 0x01, "I",
                              0x01, 0x04, 0x00, 0x00, 0x00,  //
                              0x03, 0xff, 0x82, 0x00})));
  // clang-format on

  struct Case {
    std::uint64_t u;
    std::int64_t i;
    Bytes fields;  // between the type id and the closing 00
  };
  // The values sit on the edges of the encodings. An unsigned 127 fits one byte and 128 needs ff
  // 80; signed values double first, so 63 gives 7e and 64 already gives ff 80. For -65 the
  // complement is 64, shifted and with bit 0 set 129, hence ff 81. The int64 minimum turns into
  // all ones.
  const Case cases[] = {
      {127, 0, {0x01, 0x7f}},
      {128, 0, {0x01, 0xff, 0x80}},
      {256, 0, {0x01, 0xfe, 0x01, 0x00}},
      {0xffffffff, 0, {0x01, 0xfc, 0xff, 0xff, 0xff, 0xff}},
      {std::numeric_limits<std::uint64_t>::max(),
       0,
       {0x01, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0, 1, {0x02, 0x02}},
      {0, -1, {0x02, 0x01}},
      {0, 2, {0x02, 0x04}},
      {0, -2, {0x02, 0x03}},
      {0, 63, {0x02, 0x7e}},
      {0, 64, {0x02, 0xff, 0x80}},
      {0, -65, {0x02, 0xff, 0x81}},
      {0, 65, {0x02, 0xff, 0x82}},
      {0, 128, {0x02, 0xfe, 0x01, 0x00}},
      {0,
       std::numeric_limits<std::int64_t>::min(),
       {0x02, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {5, -3, {0x01, 0x05, 0x01, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "u=" << c.u << " i=" << c.i);
    // Both fields are named even when zero. A zero writes no bytes, but still counts as visited
    // for the order check.
    ASSERT_FALSE(enc.Encode(kNumbers, [&](RecordWriter& w) {
      w.Uint("U", c.u);
      w.Int("I", c.i);
    }));
    // The 3 covers the two id bytes and the closing 00. The longest fields here take 10 bytes, so
    // the length always fits one byte.
    Bytes want = {static_cast<std::uint8_t>(c.fields.size() + 3), 0xff, 0x82};
    want.insert(want.end(), c.fields.begin(), c.fields.end());
    want.push_back(0x00);
    EXPECT_THAT(Taken(out), ElementsAreArray(want));
  }
}

// Outer { Items []Item; Inner Inner }: a sequence whose element is defined
// after it but numbered before it.
constexpr Field kItemFields[] = {{"N", &kInt}};
// Types are told apart by address, not by name, so a second constant with the same contents would
// get its own id and definition.
constexpr Type kItem = Record("Item", kItemFields);
constexpr Type kItems = Sequence("[]t.Item", &kItem);
constexpr Field kInnerFields[] = {{"B", &kBytes}};
constexpr Type kInner = Record("Inner", kInnerFields);
constexpr Field kOuterFields[] = {{"Items", &kItems}, {"Inner", &kInner}};
constexpr Type kOuter = Record("Outer", kOuterFields);

TEST(GobEncoderTest, DefinitionsComeDepthFirstWithIdsInFirstMetOrder) {
  Buffer out;
  Encoder enc(out);
  ASSERT_FALSE(enc.Encode(kOuter, [](RecordWriter&) {}));
  // Ids: Outer 65, Item 66, []t.Item 67, Inner 68. Definitions: Outer,
  // []t.Item, Item, Inner. The empty value still writes Inner (03 00).
  // clang-format off
  EXPECT_THAT(Taken(out),
              ElementsAreArray(Stream({
                  0x29, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, "Outer", 0x01, 0xff, 0x82, 0x00, 0x01,
                  0x02, 0x01, 0x05, "Items", 0x01, 0xff, 0x86, 0x00, 0x01, 0x05, "Inner", 0x01,
                  0xff, 0x88, 0x00, 0x00, 0x00,  //
                  0x17, 0xff, 0x85, 0x02, 0x01, 0x01, 0x08, "[]t.Item", 0x01, 0xff, 0x86, 0x00,
                  0x01, 0xff, 0x84, 0x00, 0x00,  //
                  0x18, 0xff, 0x83, 0x03, 0x01, 0x01, 0x04, "Item", 0x01, 0xff, 0x84, 0x00, 0x01,
                  0x01, 0x01, 0x01, "N", 0x01, 0x04, 0x00, 0x00, 0x00,  //
                  0x19, 0xff, 0x87, 0x03, 0x01, 0x01, 0x05, "Inner", 0x01, 0xff, 0x88, 0x00, 0x01,
                  0x01, 0x01, 0x01, "B", 0x01, 0x0a, 0x00, 0x00, 0x00,  //
                  0x05, 0xff, 0x82, 0x02, 0x00, 0x00})));
  // clang-format on

  // The same encoder defines nothing again.
  ASSERT_FALSE(enc.Encode(kOuter, [](RecordWriter& w) {
    // Element 0 has N = 0 and shrinks to its closing 00; elements 1 and 2 become 01 02 00 and 01
    // 04 00.
    w.Sequence("Items", 3, [](RecordWriter& item, std::size_t i) {
      item.Int("N", static_cast<std::int64_t>(i));
    });
    // The temporary vector lives until the Bytes call returns, by which time its contents have
    // been copied to the sink.
    w.Record("Inner", [](RecordWriter& inner) { inner.Bytes("B", Bytes{9, 8}); });
  }));
  EXPECT_THAT(Taken(out),
              ElementsAreArray(Bytes{0x12, 0xff, 0x82, 0x01, 0x03, 0x00, 0x01, 0x02, 0x00, 0x01,
                                     0x04, 0x00, 0x01, 0x01, 0x02, 0x09, 0x08, 0x00, 0x00}));
}

// A StreamPrefix must give, for every value, the very stream a new Encoder
// gives; Define alone gives that stream's definitions.
TEST(GobStreamPrefixTest, WritesWhatANewEncoderWrites) {
  const StreamPrefix prefix(kOuter);
  // The unary plus turns each lambda into a plain function pointer. Without it the two closures
  // have different types and the list's element type cannot be deduced.
  const auto fills = {
      +[](RecordWriter&) {},
      +[](RecordWriter& w) {
        w.Sequence("Items", 2, [](RecordWriter& item, std::size_t i) {
          item.Int("N", static_cast<std::int64_t>(i) - 70);
        });
        // With 300 bytes the message outgrows both the one-byte length and the 256 bytes
        // StreamPrefix reserves for a value.
        w.Record("Inner", [](RecordWriter& inner) { inner.Bytes("B", Bytes(300, 7)); });
      },
  };
  for (auto fill : fills) {
    Buffer fresh, reused;
    Encoder enc(fresh);
    ASSERT_FALSE(enc.Encode(kOuter, fill));
    ASSERT_FALSE(prefix.Encode(reused, fill));
    ASSERT_FALSE(prefix.Encode(reused, fill));  // each call a whole stream again
    const Bytes one = Taken(fresh);
    Bytes twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(Taken(reused), twice);
  }

  Buffer defined, full;
  Encoder definer(defined);
  ASSERT_FALSE(definer.Define(kOuter));
  ASSERT_FALSE(Encoder(full).Encode(kOuter, [](RecordWriter&) {}));
  const Bytes all = Taken(full);
  const Bytes value{0x05, 0xff, 0x82, 0x02, 0x00, 0x00};
  // Cutting the closing six-byte value message off the full stream leaves just the definitions.
  EXPECT_EQ(Taken(defined),
            Bytes(all.begin(), all.end() - static_cast<std::ptrdiff_t>(value.size())));

  Buffer out;
  EXPECT_TRUE(prefix.Encode(out, [](RecordWriter& w) { w.Int("Nope", 1); }));
  EXPECT_EQ(out.Len(), 0u);
}

TEST(GobEncoderTest, MessageLengthTakesTheLongFormAbove127) {
  Buffer out;
  Encoder enc(out);
  // This first value uses up the definition, so that the next one is measured alone.
  ASSERT_FALSE(enc.Encode(kInner, [](RecordWriter&) {}));
  (void)Taken(out);
  const Bytes big(300, 0x5a);
  ASSERT_FALSE(enc.Encode(kInner, [&](RecordWriter& w) { w.Bytes("B", big); }));
  const Bytes got = Taken(out);
  // ff 82, 01, fe 01 2c, 300 bytes, 00: 307 bytes after the length fe 01 33.
  ASSERT_EQ(got.size(), 310u);
  // Nine bytes reach up to the data: three of length, two of id, one delta and three for the count
  // 300 (01 2c). Together with the last byte they show that the body moved down intact from behind
  // its nine-byte reserve to the three-byte prefix.
  EXPECT_THAT(Bytes(got.begin(), got.begin() + 9),
              ElementsAreArray(Bytes{0xfe, 0x01, 0x33, 0xff, 0x82, 0x01, 0xfe, 0x01, 0x2c}));
  EXPECT_EQ(got.back(), 0x00);
}

TEST(GobEncoderTest, ValuesThatBreakTheDescriptionFailAndAppendNothing) {
  struct Case {
    const char* name;
    std::function<void(RecordWriter&)> fill;
    const char* message;
  };
  const Case cases[] = {
      {"unknown field", [](RecordWriter& w) { w.Int("Z", 1); }, "gob: Numbers.Z: no such field"},
      {"wrong kind", [](RecordWriter& w) { w.Int("U", 1); },
       "gob: Numbers.U: written as an integer, described as an unsigned integer"},
      {"out of order",
       [](RecordWriter& w) {
         w.Int("I", 1);
         w.Uint("U", 1);
       },
       "gob: Numbers.U: written out of declaration order"},
      {"written twice",
       [](RecordWriter& w) {
         w.Int("I", 0);
         w.Int("I", 0);
       },
       "gob: Numbers.I: written out of declaration order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    Encoder enc(out);
    const Error err = enc.Encode(kNumbers, c.fill);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(out.Len(), 0u);
    // The failed call defined nothing: the next value brings its definition.
    ASSERT_FALSE(enc.Encode(kNumbers, [](RecordWriter&) {}));
    // The definition is a length byte and 0x21 (33) bytes, the empty value 03 ff 82 00. The id is
    // still 65, because numbering survives the failed call while the defined mark is not set.
    EXPECT_EQ(out.Len(), 34u + 4u);
  }
  Buffer out;
  Encoder enc(out);
  // A sequence can be a field's type but not a value's; this is rejected before any id is
  // assigned.
  EXPECT_EQ(enc.Encode(kItems, [](RecordWriter&) {}).message(),
            "gob: []t.Item: a value must be a record");
}

}  // namespace
}  // namespace kalvo::platform::gob
