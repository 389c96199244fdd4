#include "pkg/platform/gob.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kalvo::platform::gob {

namespace internal {

// The longest encoding of an unsigned integer: a count byte and eight bytes.
constexpr std::size_t kMaxUintLen = 9;

// Below 128 one byte; otherwise the negated byte count, then the value
// big-endian without leading zero bytes (128 is ff 80). Returns the length.
std::size_t EncodeUint(std::uint64_t u, std::uint8_t (&bytes)[kMaxUintLen]) {
  if (u < 0x80) {
    bytes[0] = static_cast<std::uint8_t>(u);
    return 1;
  }
  std::size_t n = 0;
  for (std::uint64_t rest = u; rest != 0; rest >>= 8) ++n;
  bytes[0] = static_cast<std::uint8_t>(256 - n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[1 + i] = static_cast<std::uint8_t>(u >> (8 * (n - 1 - i)));
  return n + 1;
}

// Where encoded bytes go: appended to a growing byte vector, inline, so
// that the many one-byte writes of an encoding cost no call each.
class Sink {
 public:
  explicit Sink(std::vector<std::uint8_t>& out) : out_(out) {}

  void Raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  void Byte(std::uint8_t b) { out_.push_back(b); }

  void Uint(std::uint64_t u) {
    if (u < 0x80) return Byte(static_cast<std::uint8_t>(u));
    std::uint8_t bytes[kMaxUintLen];
    Raw({bytes, EncodeUint(u, bytes)});
  }

  // Zero and positive values become 2i, negative ones 2(-i-1)+1: the
  // complement shifted left with bit 0 set, so small magnitudes stay short.
  void Int(std::int64_t i) {
    const auto u = static_cast<std::uint64_t>(i);
    Uint(i < 0 ? (~u << 1) | 1 : u << 1);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace internal

namespace {

constexpr std::int64_t kFirstUserId = 65;  // ids below are the predefined types'

// The gob wire types in which definitions are sent; they are predefined, so
// only their field layout matters here.
constexpr Field kCommonTypeFields[] = {{"Name", &kString}, {"Id", &kInt}};
constexpr Type kCommonType = Record("CommonType", kCommonTypeFields);
constexpr Type kArrayType = Record("arrayType", {});  // never written
constexpr Field kSliceTypeFields[] = {{"CommonType", &kCommonType}, {"Elem", &kInt}};
constexpr Type kSliceType = Record("sliceType", kSliceTypeFields);
constexpr Field kFieldTypeFields[] = {{"Name", &kString}, {"Id", &kInt}};
constexpr Type kFieldType = Record("fieldType", kFieldTypeFields);
constexpr Type kFieldTypeSequence = Sequence("[]gob.fieldType", &kFieldType);
constexpr Field kStructTypeFields[] = {{"CommonType", &kCommonType},
                                       {"Field", &kFieldTypeSequence}};
constexpr Type kStructType = Record("structType", kStructTypeFields);
// A definition sets exactly one of these.
constexpr Field kWireTypeFields[] = {
    {"ArrayT", &kArrayType, true}, {"SliceT", &kSliceType, true}, {"StructT", &kStructType, true}};
constexpr Type kWireType = Record("wireType", kWireTypeFields);

// Supplies both halves of a kind mismatch message, as in "gob: Point.X: written as text, described
// as an integer".
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kInt: return "an integer";
    case Kind::kUint: return "an unsigned integer";
    case Kind::kBytes: return "a byte sequence";
    case Kind::kString: return "text";
    case Kind::kRecord: return "a record";
    case Kind::kSequence: return "a sequence";
  }
  return "unknown";
}

}  // namespace

int RecordWriter::Check(std::string_view field, Kind kind) {
  if (error_) return -1;
  const auto fail = [&](const std::string& why) {
    error_ = Error("gob: " + std::string(type_.name) + "." + std::string(field) + ": " + why);
    return -1;
  };
  // Fields come in declaration order, so the search starts after the last
  // one named and looks back only to tell why a name was not found there.
  const auto named = [&](const Field& f) { return f.name == field; };
  const auto next = type_.fields.begin() + (visited_ + 1);
  auto it = std::find_if(next, type_.fields.end(), named);
  if (it == type_.fields.end()) {
    it = std::find_if(type_.fields.begin(), next, named);
    if (it == next) return fail("no such field");
  }
  if (it->type->kind != kind) {
    return fail(std::string("written as ") + KindName(kind) + ", described as " +
                KindName(it->type->kind));
  }
  const int number = static_cast<int>(it - type_.fields.begin());
  if (number <= visited_) return fail("written out of declaration order");
  WriteSkippedRecords(number);
  visited_ = number;
  return number;
}

// last_ starts at -1, so field 0 has delta 1 and a delta is at least 1. That leaves 0 free to end
// the record. With X = 0 left out and Y = 5, a two-integer record is 02 0a 00: delta 1 - (-1), 5
// doubled, end.
void RecordWriter::Delta(int number) {
  sink_.Uint(static_cast<std::uint64_t>(number - last_));
  last_ = number;
}

// Takes fields in the gap between visited_ and number. For fields A (integer), B (record of
// integers), C (integer) with A = C = 1 and B not named, the bytes are 01 02, 01 00, 01 02, 00: B
// becomes a delta and an immediate end.
void RecordWriter::WriteSkippedRecords(int number) {
  for (int n = visited_ + 1; n < number; ++n) {
    const Field& field = type_.fields[static_cast<std::size_t>(n)];
    if (field.type->kind != Kind::kRecord || field.optional) continue;
    const Type& type = *field.type;
    Delta(n);
    RecordWriter inner(sink_, type, error_);
    // End on a fresh writer handles by-value records inside this one in the same way, to any
    // depth.
    inner.End();
  }
}

// Passing the field count treats the end as one more field, so trailing by-value records are
// written before the terminator.
void RecordWriter::End() {
  WriteSkippedRecords(static_cast<int>(type_.fields.size()));
  sink_.Byte(0);
}

void RecordWriter::Int(std::string_view field, std::int64_t v) {
  const int number = Check(field, Kind::kInt);
  // A zero writes no delta and leaves last_ alone, so the next delta spans this field as well.
  if (number < 0 || v == 0) return;
  Delta(number);
  sink_.Int(v);
}

void RecordWriter::Uint(std::string_view field, std::uint64_t v) {
  const int number = Check(field, Kind::kUint);
  if (number < 0 || v == 0) return;
  Delta(number);
  sink_.Uint(v);
}

void RecordWriter::Bytes(std::string_view field, std::span<const std::uint8_t> v) {
  const int number = Check(field, Kind::kBytes);
  if (number < 0 || v.empty()) return;
  Delta(number);
  sink_.Uint(v.size());
  sink_.Raw(v);
}

void RecordWriter::String(std::string_view field, std::string_view v) {
  const int number = Check(field, Kind::kString);
  if (number < 0 || v.empty()) return;
  Delta(number);
  // The length is in bytes, not characters.
  sink_.Uint(v.size());
  sink_.Raw({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

void RecordWriter::Record(std::string_view field, FunctionRef<void(RecordWriter&)> fill) {
  const int number = Check(field, Kind::kRecord);
  if (number < 0) return;
  Delta(number);
  // The inner writer starts its own numbering at -1 but reports into the same error, so a failure
  // inside also stops the outer record.
  RecordWriter inner(sink_, *type_.fields[static_cast<std::size_t>(number)].type, error_);
  fill(inner);
  inner.End();
}

void RecordWriter::Sequence(std::string_view field, std::size_t count,
                            FunctionRef<void(RecordWriter&, std::size_t)> fill) {
  const int number = Check(field, Kind::kSequence);
  if (number < 0 || count == 0) return;
  Delta(number);
  sink_.Uint(count);
  // Elements carry no field number; each is a complete record closed by its own zero byte, which
  // is what separates them.
  const Type& element = *type_.fields[static_cast<std::size_t>(number)].type->element;
  for (std::size_t i = 0; i < count; ++i) {
    RecordWriter inner(sink_, element, error_);
    fill(inner, i);
    inner.End();
  }
}

// Numbers a type and what it refers to, depth first. A record A with a sequence of B gives A 65, B
// 66 and the sequence 67. Types that already have an id return at once, which also ends the
// recursion for types that refer to themselves.
Error Encoder::AssignIds(const Type& type) {
  if (type.predefined_id != 0 || IdOf(type) != 0) return Error();
  // Ids follow from the size of known_, so entries must not be removed or reordered.
  const auto next_id = [&] { return kFirstUserId + static_cast<std::int64_t>(known_.size()); };
  if (type.kind == Kind::kRecord) {
    // A record is numbered before the types of its fields.
    known_.push_back({&type, next_id(), false});
    for (const Field& f : type.fields) {
      if (auto err = AssignIds(*f.type)) return err;
    }
    return Error();
  }
  if (type.kind != Kind::kSequence || type.element == nullptr ||
      type.element->kind != Kind::kRecord) {
    return Error("gob: " + std::string(type.name) + ": only sequences of records are supported");
  }
  // A sequence is numbered after its element type.
  if (auto err = AssignIds(*type.element)) return err;
  // Checked again because numbering the element can already have numbered this sequence, when the
  // element record has a field of this same type.
  if (IdOf(type) == 0) known_.push_back({&type, next_id(), false});
  return Error();
}

// Types are told apart by address, so two equal descriptions stored separately get separate ids. 0
// means not numbered yet.
std::int64_t Encoder::IdOf(const Type& type) const {
  if (type.predefined_id != 0) return type.predefined_id;
  for (const Known& k : known_) {
    if (k.type == &type) return k.id;
  }
  return 0;
}

// Needs AssignIds to have accepted the type: the element pointer is followed here without a test.
// For A with a sequence of B, the order is A, the sequence, B, that is ids 65, 67, 66.
void Encoder::ListDefinitions(const Type& type, std::vector<const Type*>& pending) const {
  if (type.predefined_id != 0) return;
  for (const Known& k : known_) {
    if (k.type == &type && k.defined) return;
  }
  // Keeps a type used by several fields from being defined twice, and stops cycles.
  if (std::find(pending.begin(), pending.end(), &type) != pending.end()) return;
  // Depth first: a type's definition comes before those of the types it
  // refers to, which is not the order of the ids.
  pending.push_back(&type);
  if (type.kind == Kind::kRecord) {
    for (const Field& f : type.fields) ListDefinitions(*f.type, pending);
  } else {
    ListDefinitions(*type.element, pending);
  }
}

// The ids written here may belong to types whose definitions come later in the stream, which is
// why all ids are assigned before any definition is written.
void Encoder::WriteDefinition(RecordWriter& w, const Type& type) const {
  const auto common = [&](RecordWriter& c) {
    c.String("Name", type.name);
    c.Int("Id", IdOf(type));
  };
  if (type.kind == Kind::kRecord) {
    w.Record("StructT", [&](RecordWriter& s) {
      s.Record("CommonType", common);
      s.Sequence("Field", type.fields.size(), [&](RecordWriter& f, std::size_t i) {
        f.String("Name", type.fields[i].name);
        f.Int("Id", IdOf(*type.fields[i].type));
      });
    });
  } else {
    w.Record("SliceT", [&](RecordWriter& s) {
      s.Record("CommonType", common);
      s.Int("Elem", IdOf(*type.element));
    });
  }
}

void Encoder::AppendMessage(std::vector<std::uint8_t>& out, Error& error, std::int64_t id,
                            const Type& type, FunctionRef<void(RecordWriter&)> fill) {
  // The body's length comes first but is known only once the body is
  // written. The body goes behind room for the longest length prefix and
  // moves up to meet the prefix it turns out to need.
  constexpr std::size_t kMaxPrefix = internal::kMaxUintLen;
  const std::size_t start = out.size();
  out.resize(start + kMaxPrefix);
  internal::Sink sink(out);
  sink.Int(id);
  RecordWriter w(sink, type, error);
  fill(w);
  w.End();
  const std::size_t body = out.size() - start - kMaxPrefix;

  std::uint8_t prefix[kMaxPrefix];
  const std::size_t prefix_len = internal::EncodeUint(body, prefix);
  std::uint8_t* at = out.data() + start;
  std::memmove(at + prefix_len, at + kMaxPrefix, body);
  std::memcpy(at, prefix, prefix_len);
  out.resize(start + prefix_len + body);
}

void Encoder::AppendDefinitions(std::vector<std::uint8_t>& out, Error& error,
                                const std::vector<const Type*>& pending) const {
  for (const Type* t : pending) {
    // A definition message carries the negated id of the type it defines.
    AppendMessage(out, error, -IdOf(*t), kWireType,
                  [&](RecordWriter& w) { WriteDefinition(w, *t); });
  }
}

Error Encoder::Prepare(const Type& type) {
  if (type.kind != Kind::kRecord || type.predefined_id != 0) {
    return Error("gob: " + std::string(type.name) + ": a value must be a record");
  }
  return AssignIds(type);
}

Error Encoder::Append(const Type& type, FunctionRef<void(RecordWriter&)>* fill) {
  if (auto err = Prepare(type)) return err;
  std::vector<const Type*> pending;
  ListDefinitions(type, pending);

  // Everything is encoded aside first, so that a value that breaks its
  // description fails with the stream unchanged.
  Error error;
  std::vector<std::uint8_t> bytes;
  AppendDefinitions(bytes, error, pending);
  if (fill != nullptr) AppendMessage(bytes, error, IdOf(type), type, *fill);
  if (error) return error;

  for (Known& k : known_) {
    if (std::find(pending.begin(), pending.end(), k.type) != pending.end()) k.defined = true;
  }
  (void)out_.Write(bytes);  // a Buffer write cannot fail
  return Error();
}

Error Encoder::Define(const Type& type) { return Append(type, nullptr); }

Error Encoder::Encode(const Type& type, FunctionRef<void(RecordWriter&)> fill) {
  return Append(type, &fill);
}

StreamPrefix::StreamPrefix(const Type& type) : type_(type) {
  // The encoder is needed only here: its output stays in definitions_, and the id is kept because
  // each value message starts with it.
  Encoder encoder(definitions_);
  error_ = encoder.Define(type);
  if (!error_) id_ = encoder.IdOf(type);
}

Error StreamPrefix::Encode(Buffer& out, FunctionRef<void(RecordWriter&)> fill) const {
  if (error_) return error_;
  // The value is encoded aside first, so that one that breaks its
  // description leaves out as it was.
  Error error;
  std::vector<std::uint8_t> value;
  value.reserve(kValueRoom);
  Encoder::AppendMessage(value, error, id_, type_, fill);
  if (error) return error;
  out.Reserve(definitions_.Len() + value.size());
  (void)out.Write(definitions_.Bytes());  // a Buffer write cannot fail
  (void)out.Write(value);
  return Error();
}

}  // namespace kalvo::platform::gob
