/*
 * Encodes described records as gob messages, running the same writing code twice: once into a sink
 * that only counts, then into one that appends to a buffer. The count supplies the length prefix,
 * lets the buffer grow once, and brings up description errors before any byte is appended. An
 * Encoder numbers the types reachable from a value's type, writes the definitions still missing,
 * then the value. Definitions are themselves records, so they go through the same RecordWriter as
 * values. Nested writers share one sink and one error, so the first error silences the field calls
 * of all of them.
 */
#include "pkg/platform/gob.h"

#include <algorithm>
#include <string>

namespace kalvo::platform::gob {

namespace internal {

// Where encoded bytes go: appended to a buffer, or only counted (out is
// null) to learn a message's length before it is written.
class Sink {
 public:
  explicit Sink(Buffer* out) : out_(out) {}

  // Bytes passed to this sink since it was made, not the length of the buffer behind it.
  std::size_t count() const { return count_; }

  void Raw(std::span<const std::uint8_t> bytes) {
    count_ += bytes.size();
    if (out_ != nullptr) (void)out_->Write(bytes);  // a Buffer write cannot fail
  }

  void Byte(std::uint8_t b) { Raw({&b, 1}); }

  // Below 128 one byte; otherwise the negated byte count, then the value
  // big-endian without leading zero bytes (128 is ff 80).
  void Uint(std::uint64_t u) {
    if (u < 0x80) return Byte(static_cast<std::uint8_t>(u));
    // One length byte plus at most eight value bytes.
    std::uint8_t bytes[9];
    std::size_t n = 0;
    for (std::uint64_t rest = u; rest != 0; rest >>= 8) ++n;
    // The negated count as a single byte: one value byte gives ff, two give fe, so 300 (0x012c) is
    // written as fe 01 2c.
    bytes[0] = static_cast<std::uint8_t>(256 - n);
    for (std::size_t i = 0; i < n; ++i) bytes[1 + i] = static_cast<std::uint8_t>(u >> (8 * (n - 1 - i)));
    Raw({bytes, n + 1});
  }

  // Zero and positive values become 2i, negative ones 2(-i-1)+1: the
  // complement shifted left with bit 0 set, so small magnitudes stay short.
  void Int(std::int64_t i) {
    const auto u = static_cast<std::uint64_t>(i);
    Uint(i < 0 ? (~u << 1) | 1 : u << 1);
  }

 private:
  Buffer* out_;
  std::size_t count_ = 0;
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
constexpr Field kStructTypeFields[] = {{"CommonType", &kCommonType}, {"Field", &kFieldTypeSequence}};
constexpr Type kStructType = Record("structType", kStructTypeFields);
// A definition sets exactly one of these.
constexpr Field kWireTypeFields[] = {{"ArrayT", &kArrayType, true},
                                     {"SliceT", &kSliceType, true},
                                     {"StructT", &kStructType, true}};
// The members are optional so that WriteSkippedRecords passes over the unused ones. Otherwise
// naming StructT would first emit zero records for ArrayT and SliceT.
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

// Runs first in each field method, even for values that are then left out, so a zero in the wrong
// place is still an error. It can also write: by-value records passed over on the way to this
// field go out here, before the caller writes its own delta.
int RecordWriter::Check(std::string_view field, Kind kind) {
  // The first error is kept, and later field calls write nothing.
  if (error_) return -1;
  const auto fail = [&](const std::string& why) {
    error_ = Error("gob: " + std::string(type_.name) + "." + std::string(field) + ": " + why);
    return -1;
  };
  const auto it = std::find_if(type_.fields.begin(), type_.fields.end(),
                               [&](const Field& f) { return f.name == field; });
  if (it == type_.fields.end()) return fail("no such field");
  if (it->type->kind != kind) {
    return fail(std::string("written as ") + KindName(kind) + ", described as " +
                KindName(it->type->kind));
  }
  const int number = static_cast<int>(it - type_.fields.begin());
  // Equality is refused too, which catches a field named twice.
  if (number <= visited_) return fail("written out of declaration order");
  // Must come before visited_ moves, since the skipped range starts just after the old visited_.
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

// Runs fill once against a counting sink. The id is part of the body, so it must be final by now.
std::size_t Encoder::BodySize(Error& error, std::int64_t id, const Type& type,
                             FunctionRef<void(RecordWriter&)> fill) {
  internal::Sink counter(nullptr);
  WriteBody(counter, error, id, type, fill);
  return counter.count();
}

// The prefix itself varies in size: a body of 5 bytes makes a message of 6, one of 130 makes 132.
std::size_t Encoder::MessageSize(std::size_t body_size) {
  internal::Sink counter(nullptr);
  counter.Uint(body_size);
  return counter.count() + body_size;
}

void Encoder::WriteBody(internal::Sink& sink, Error& error, std::int64_t id, const Type& type,
                        FunctionRef<void(RecordWriter&)> fill) {
  // Signed, so that definitions and values differ by sign: 65 is written as ff 82, -65 as ff 81.
  sink.Int(id);
  RecordWriter w(sink, type, error);
  fill(w);
  w.End();
}

void Encoder::WriteDefinitions(internal::Sink& sink, Error& error,
                               const std::vector<const Type*>& pending) const {
  for (const Type* t : pending) {
    // A definition message carries the negated id of the type it defines.
    const auto definition = [&](RecordWriter& w) { WriteDefinition(w, *t); };
    // Each definition has its own length prefix, so its body is sized here even when the outer
    // sink is only counting.
    sink.Uint(BodySize(error, -IdOf(*t), kWireType, definition));
    WriteBody(sink, error, -IdOf(*t), kWireType, definition);
  }
}

Error Encoder::Prepare(const Type& type) {
  if (type.kind != Kind::kRecord || type.predefined_id != 0) {
    return Error("gob: " + std::string(type.name) + ": a value must be a record");
  }
  return AssignIds(type);
}

// When nothing is pending, this only reserves the extra bytes.
Error Encoder::DefineAndReserve(const Type& type, std::size_t extra) {
  std::vector<const Type*> pending;
  ListDefinitions(type, pending);

  Error error;
  internal::Sink counter(nullptr);
  WriteDefinitions(counter, error, pending);
  if (error) return error;
  out_.Reserve(counter.count() + extra);
  internal::Sink sink(&out_);
  WriteDefinitions(sink, error, pending);

  // Marked only after the definitions are written, so an error in the counting pass leaves them
  // pending for the next call.
  for (Known& k : known_) {
    if (std::find(pending.begin(), pending.end(), k.type) != pending.end()) k.defined = true;
  }
  return Error();
}

Error Encoder::Define(const Type& type) {
  if (auto err = Prepare(type)) return err;
  return DefineAndReserve(type, 0);
}

// For the first record type of a stream, two integers 0 and 5 give the value message 05 ff 82 02
// 0a 00: body length, id 65, then the record. fill runs once to size and once to write.
Error Encoder::Encode(const Type& type, FunctionRef<void(RecordWriter&)> fill) {
  if (auto err = Prepare(type)) return err;
  // The value is sized before anything is appended, so a value that breaks
  // its description fails with the stream unchanged.
  Error error;
  const std::size_t body = BodySize(error, IdOf(type), type, fill);
  if (error) return error;
  if (auto err = DefineAndReserve(type, MessageSize(body))) return err;
  internal::Sink sink(&out_);
  sink.Uint(body);
  WriteBody(sink, error, IdOf(type), type, fill);
  return Error();
}

StreamPrefix::StreamPrefix(const Type& type) : type_(type) {
  // The encoder is needed only here: its output stays in definitions_, and the id is kept because
  // each value message starts with it.
  Encoder encoder(definitions_);
  error_ = encoder.Define(type);
  if (!error_) id_ = encoder.IdOf(type);
}

Error StreamPrefix::Encode(Buffer& out, FunctionRef<void(RecordWriter&)> fill) const {
  // A description refused at construction fails each call with the same error, before fill is run.
  if (error_) return error_;
  Error error;
  const std::size_t body = Encoder::BodySize(error, id_, type_, fill);
  if (error) return error;
  // Reached only once the value has been sized without error, so out is untouched on failure.
  out.Reserve(definitions_.Len() + Encoder::MessageSize(body));
  (void)out.Write(definitions_.Bytes());  // a Buffer write cannot fail
  internal::Sink sink(&out);
  sink.Uint(body);
  Encoder::WriteBody(sink, error, id_, type_, fill);
  return Error();
}

}  // namespace kalvo::platform::gob
