// A gob stream encoder for records of integers, byte sequences, nested
// records and sequences of records.
//
// The records are described, not reflected: a Type names a record and lists
// its fields in declaration order (the order gives each field its number on
// the wire). From that description the Encoder derives the type definitions
// a stream needs, numbers the types, and checks every value written against
// it. A value is written by a fill function that is handed a RecordWriter:
//
//   constexpr gob::Field kPointFields[] = {{"X", &gob::kInt}, {"Y", &gob::kInt}};
//   constexpr gob::Type kPoint = gob::Record("Point", kPointFields);
//   gob::Encoder enc(buffer);
//   Error err = enc.Encode(kPoint, [&](gob::RecordWriter& w) {
//     w.Int("X", p.x);
//     w.Int("Y", p.y);
//   });
//
// Wire rules this encoder follows: a stream is a series of messages, each
// its byte count and then its bytes; a type is defined (message of -id and
// its definition) before the first value of that type; a record writes each
// field as the delta from the previous field's number and its value, leaves
// out zero integers and empty sequences, always writes nested records, and
// ends with a zero byte.
//
// Types get ids from 65 up, per encoder, in the order they are first met
// while a value's type is described: a record before its fields' types, a
// sequence after its element type. Definitions are sent depth first from the
// value's type, each once per stream. So one encoder makes one stream; a new
// encoder starts a new, self-contained stream.
//
// Not thread-safe. Type descriptions are expected to be constants that
// outlive every encoder that uses them.
#ifndef KALVO_PKG_PLATFORM_GOB_H_
#define KALVO_PKG_PLATFORM_GOB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/io.h"

namespace kalvo::platform::gob {

// A non-owning reference to a callable, valid while the callable lives.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Kept by hand: clang-format 14 indents a constructor under its requires
  // clause.
  // clang-format off
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit, like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::add_pointer_t<F>>(object),
                             std::forward<Args>(args)...);
        }) {}
  // clang-format on

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

enum class Kind { kInt, kUint, kBytes, kString, kRecord, kSequence };

struct Type;

struct Field {
  std::string_view name;
  const Type* type;
  // A record held by reference rather than by value: left out unless
  // written, where a record held by value is always written.
  bool optional = false;
};

struct Type {
  Kind kind;
  // The name on the wire: a record's name, or the name given to a sequence
  // type (such as "[]pkg.Element"). Unused for predefined types.
  std::string_view name;
  std::span<const Field> fields;  // kRecord: in declaration order
  const Type* element = nullptr;  // kSequence: a record type
  // Predefined types have a fixed id and are never defined in a stream.
  std::int64_t predefined_id = 0;
};

inline constexpr Type kInt{Kind::kInt, "int", {}, nullptr, 2};
inline constexpr Type kUint{Kind::kUint, "uint", {}, nullptr, 3};
inline constexpr Type kBytes{Kind::kBytes, "[]byte", {}, nullptr, 5};
inline constexpr Type kString{Kind::kString, "string", {}, nullptr, 6};

constexpr Type Record(std::string_view name, std::span<const Field> fields) {
  return Type{Kind::kRecord, name, fields, nullptr, 0};
}
constexpr Type Sequence(std::string_view name, const Type* element) {
  return Type{Kind::kSequence, name, {}, element, 0};
}

namespace internal {
class Sink;
}

// Writes the fields of one record, in declaration order, each by its name.
// Fields not written are zero; a nested record that is not written is
// written as a zero record, since records are never left out. A call that
// breaks the description (unknown name, wrong kind, out of order, a field
// twice) makes Encode fail and writes nothing.
class RecordWriter {
 public:
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Int(std::string_view field, std::int64_t v);
  void Uint(std::string_view field, std::uint64_t v);
  void Bytes(std::string_view field, std::span<const std::uint8_t> v);
  void String(std::string_view field, std::string_view v);
  // A nested record: always written, even when all its fields are zero.
  void Record(std::string_view field, FunctionRef<void(RecordWriter&)> fill);
  // A sequence of count records; fill writes element i. Left out when count
  // is 0.
  void Sequence(std::string_view field, std::size_t count,
                FunctionRef<void(RecordWriter&, std::size_t)> fill);

 private:
  friend class Encoder;
  RecordWriter(internal::Sink& sink, const Type& type, Error& error)
      : sink_(sink), type_(type), error_(error) {}

  // Checks the field against the description; on success returns its
  // number, else records an error and returns -1.
  int Check(std::string_view field, Kind kind);
  // Writes the delta that leads to field number `number`.
  void Delta(int number);
  // Writes the record fields after the last one visited and before `number`
  // as zero records.
  void WriteSkippedRecords(int number);
  void End();

  internal::Sink& sink_;
  const Type& type_;
  Error& error_;
  int last_ = -1;     // number of the field written last: the next delta's base
  int visited_ = -1;  // number of the field named last, written or left out
};

class Encoder {
 public:
  // out must outlive the encoder; everything encoded is appended to it.
  explicit Encoder(Buffer& out) : out_(out) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends the definitions of the types that type needs and this stream
  // has not yet defined, then one value message of type. type must be a
  // record. fill writes the value's fields and is called once. On error
  // nothing is appended.
  Error Encode(const Type& type, FunctionRef<void(RecordWriter&)> fill);

  // Appends only the definitions that values of type need and this stream
  // has not yet defined.
  Error Define(const Type& type);

 private:
  friend class StreamPrefix;

  struct Known {
    const Type* type;
    std::int64_t id;
    bool defined;
  };

  // Checks that type can be a value's type and numbers the types it needs.
  Error Prepare(const Type& type);
  // Define (fill null) and Encode.
  Error Append(const Type& type, FunctionRef<void(RecordWriter&)>* fill);
  Error AssignIds(const Type& type);
  void ListDefinitions(const Type& type, std::vector<const Type*>& pending) const;
  std::int64_t IdOf(const Type& type) const;
  void WriteDefinition(RecordWriter& w, const Type& type) const;
  void AppendDefinitions(std::vector<std::uint8_t>& out, Error& error,
                         const std::vector<const Type*>& pending) const;

  // Appends one message: its body's byte count, then the body, which is the
  // type id and one record.
  static void AppendMessage(std::vector<std::uint8_t>& out, Error& error, std::int64_t id,
                            const Type& type, FunctionRef<void(RecordWriter&)> fill);

  Buffer& out_;
  std::vector<Known> known_;
};

// The opening of every new stream whose first value is of one record type,
// derived once from the description: the definition messages a new Encoder
// would write before that value. Encode writes exactly the stream a new
// Encoder writes for one value, at the cost of the value message alone.
// Immutable after construction, so one StreamPrefix may serve many threads.
class StreamPrefix {
 public:
  // type must outlive the object.
  explicit StreamPrefix(const Type& type);
  StreamPrefix(const StreamPrefix&) = delete;
  StreamPrefix& operator=(const StreamPrefix&) = delete;

  // Appends a whole stream: the definitions, then one value message written
  // by fill (same rules as Encoder::Encode). On error nothing is appended.
  Error Encode(Buffer& out, FunctionRef<void(RecordWriter&)> fill) const;

 private:
  // Room reserved for the value message, enough for a small record's, so
  // that a typical value is encoded in one allocation.
  static constexpr std::size_t kValueRoom = 256;

  const Type& type_;
  Buffer definitions_;
  std::int64_t id_ = 0;
  Error error_;  // why the description cannot be encoded, if it cannot
};

}  // namespace kalvo::platform::gob

#endif  // KALVO_PKG_PLATFORM_GOB_H_
