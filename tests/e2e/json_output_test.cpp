// --json as a script meets it: every reporting command's document checked
// member by member against one table of the documented schemas (which the
// README's tables must match), the findings of a damaged repository, the
// error line of each common failure byte for byte, and the log format
// variable.
#include "cli/json_output.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/sha256.h"
#include "e2e/run_tool.h"
#include "support/backup_fixture.h"
#include "support/log_text.h"

namespace brakmor::e2e {
namespace {

namespace stdfs = std::filesystem;
using testsupport::chunkFile;
using testsupport::writeBackup;

// A parsed JSON value: just enough of a tree to check a document's shape.
struct Value {
  // Integer is a number spelled with neither fraction nor exponent, and Number is the rest, so a
  // count printed as 3.0 does not pass for an integer.
  enum class Kind { Null, Boolean, Integer, Number, Text, Array, Object };
  // A fresh Value already is JSON's null. The parser's null branch and the lookup of an absent
  // member both rely on this default.
  Kind kind = Kind::Null;
  // Numbers keep their spelling and are not converted, so the tests compare "80" as text and would
  // notice 80.0 or 8e1.
  std::string text;  // a text's content, a number's spelling
  bool boolean = false;
  std::vector<Value> elements;
  // A vector of pairs rather than a map, so that document order and repeated names survive for
  // validateObject to check.
  std::vector<std::pair<std::string, Value>> members;

  // Finds the first member of that name. A missing one records a non-fatal failure and yields a
  // shared null Value, so a chain such as doc["a"]["b"].text goes on without crashing and reads an
  // empty text. The reference is good only as long as the Value it came from.
  const Value& operator[](std::string_view name) const {
    for (const auto& [key, value] : members) {
      if (key == name) return value;
    }
    static const Value kAbsent;
    ADD_FAILURE() << "no member " << name;
    return kAbsent;
  }
};

// A strict reader of the compact layout: no whitespace outside texts. Fails
// the test and returns none on anything else.
class CompactParser {
 public:
  // Keeps a view, not a copy: the bytes must outlive the parser.
  explicit CompactParser(std::string_view in) : in_(in) {}
  // The value must use up the whole input, so a second document or a stray space after the first
  // one is a failure.
  std::optional<Value> document() {
    Value v;
    if (!value(v) || pos_ != in_.size()) return fail("trailing bytes or bad value");
    return v;
  }

 private:
  // pos_ still stands where parsing gave up, which makes the byte in the message point at or near
  // the offending spot.
  std::optional<Value> fail(const std::string& why) {
    ADD_FAILURE() << why << " at byte " << pos_ << " of " << in_;
    return std::nullopt;
  }
  // Peeks without consuming, and is false at the end of the input, so callers need no bounds check
  // of their own.
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  // Consumes the word only on a full match. Near the end substr returns fewer bytes, which then
  // compare unequal. pos_ never passes the input's size, so substr does not throw.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Reads a quoted text and appends its unescaped content to out. It serves both member names and
  // text values.
  bool text(std::string& out) {
    if (!at('"')) return false;
    ++pos_;
    while (pos_ < in_.size() && in_[pos_] != '"') {
      const char c = in_[pos_++];
      // Raw control bytes must be escaped in JSON. The cast matters where char is signed: the
      // bytes of an umlaut would be negative there and would count as below 0x20.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte has nothing to escape.
      if (pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      // The two strings run in parallel: the letter after the backslash is looked up in simple,
      // and the byte at the same index in meant is what it stands for. The letter n is at index 5,
      // where meant holds the line feed.
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meant = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
        out.push_back(meant[k]);
      } else if (e == 'u' && pos_ + 4 <= in_.size()) {
        out += "\\u" + std::string(in_.substr(pos_, 4));  // kept escaped: only shapes are checked
        pos_ += 4;
      } else {
        return false;
      }
    }
    // The loop also ends when the input runs out. In that case there is no closing quote to
    // consume and the text is refused.
    return literal("\"");
  }
  // Follows JSON's number grammar by hand: optional minus, integer part, optional fraction,
  // optional exponent, with at least one digit required in each part present. So -5 becomes an
  // Integer, while 0.25 and 1e3 become Numbers.
  bool number(Value& v) {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    if (!(pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_])))) return false;
    // A leading zero stands alone. Of 01 only the 0 is consumed, and the 1 left over fails in the
    // caller, which expects a comma, a closing bracket or the end.
    if (at('0')) {
      ++pos_;
    } else {
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    }
    // Assumed until a fraction or an exponent turns up below.
    v.kind = Value::Kind::Integer;
    if (at('.')) {
      ++pos_;
      v.kind = Value::Kind::Number;
      if (!(pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_])))) return false;
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    }
    if (at('e') || at('E')) {
      ++pos_;
      v.kind = Value::Kind::Number;
      if (at('+') || at('-')) ++pos_;
      if (!(pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_])))) return false;
      while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    }
    v.text = std::string(in_.substr(start, pos_ - start));
    return true;
  }
  // Parses one value of any kind into v, which must be fresh, and recurses through members and
  // elements. A false result passes up through every level and ends the parse, so a half-filled v
  // is not used.
  bool value(Value& v) {
    // Bounds the recursion at 64 levels, so that broken output ends in a test failure instead of
    // an exhausted stack. Returning here leaves depth_ raised, which has no effect because the
    // whole parse ends with it.
    if (++depth_ > 64) return false;
    bool ok = false;
    if (at('{')) {
      ++pos_;
      v.kind = Value::Kind::Object;
      // An empty object skips the loop. at() only peeks; the brace itself is consumed after the
      // loop.
      ok = at('}');
      while (!ok) {
        std::string key;
        Value member;
        if (!text(key) || !literal(":") || !value(member)) break;
        v.members.emplace_back(std::move(key), std::move(member));
        // After a comma ok is still false, so another member has to follow: {"a":1,} fails because
        // text() finds the brace instead of a quote.
        if (literal(",")) continue;
        ok = at('}');
        break;
      }
      // A break out of the loop on bad input leaves ok false, so the closing brace is consumed
      // only for a well-formed object.
      ok = ok && literal("}");
    } else if (at('[')) {
      ++pos_;
      v.kind = Value::Kind::Array;
      // Same scheme as for objects: an empty list skips the loop, and a comma demands a further
      // element.
      ok = at(']');
      while (!ok) {
        Value element;
        if (!value(element)) break;
        v.elements.push_back(std::move(element));
        if (literal(",")) continue;
        ok = at(']');
        break;
      }
      ok = ok && literal("]");
    } else if (at('"')) {
      v.kind = Value::Kind::Text;
      ok = text(v.text);
    } else if (literal("true") || literal("false")) {
      v.kind = Value::Kind::Boolean;
      // Both words end in e, so the four bytes just consumed decide: "true" against the "alse" of
      // false. At least four bytes were consumed, so pos_ - 4 cannot wrap.
      v.boolean = in_[pos_ - 1] == 'e' && in_.substr(pos_ - 4, 4) == "true";
      ok = true;
    } else if (literal("null")) {
      // The kind is left alone: a fresh Value is null already.
      ok = true;
    } else {
      // Whatever is left must be a number. Whitespace ends up here as well and fails, which is
      // what enforces the compact layout.
      ok = number(v);
    }
    --depth_;
    return ok;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // How many calls of value() are open at the moment.
  int depth_ = 0;
};

// One line of standard output or error holding a document, with its line feed.
std::optional<Value> parseLine(const std::string& line) {
  // The first line feed must also be the last byte. This refuses an empty output, a missing line
  // feed and a second line alike.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    ADD_FAILURE() << "not one line: " << line;
    return std::nullopt;
  }
  // The view leaves out the line feed and points into line, which lives until the parser, a
  // temporary, is done.
  return CompactParser(std::string_view(line).substr(0, line.size() - 1)).document();
}

// The documented members: schema word, member path ("a[].b" for member b of
// each element of list a) and type, in document order. The README's tables
// must say the same (DocumentedSchemas below).
struct Member {
  // The bare word, such as "scan"; the document itself spells it as "brakmor-repo/scan/1".
  std::string schema;
  std::string path;
  // One of the type words hasType knows. Any other word fails the test there.
  std::string type;
};

// The order of the entries is part of the contract: validateObject compares names in sequence, and
// the README comparison is by sequence too. A new member therefore goes in at the same place here,
// in the program's output and in the README's table.
std::vector<Member> schemaTable() {
  std::vector<Member> table;
  // Puts the "schema" member at the head of each document, so the lists below leave it out.
  const auto add = [&table](const std::string& schema, std::vector<std::pair<std::string, std::string>> members) {
    table.push_back({schema, "schema", "text"});
    for (auto& [path, type] : members) table.push_back({schema, path, type});
  };
  // Names for the type words, so that a misspelling fails to compile instead of failing in
  // hasType.
  const std::string text = "text", integer = "integer", number = "number", boolean = "boolean";
  const std::string instant = "instant", maybeInstant = "instant or null";
  const std::string maybeText = "text or null", maybeObject = "object or null";
  const std::string texts = "list of texts", objects = "list of objects";
  add("info", {{"path", text},
               {"name", text},
               {"repository_id", text},
               {"format_version", integer},
               {"kind", text},
               {"hash_algorithm", text},
               {"immutable", boolean},
               {"created_at", instant},
               {"created_by_version", text}});
  // A list of objects needs its own entry as well as the entries for its elements: validateObject
  // reaches "backups[].…" only by way of "backups".
  add("list", {{"repository_id", text},
               {"backups", objects},
               {"backups[].backup_id", text},
               {"backups[].chain_id", text},
               {"backups[].parent_backup_id", text},
               {"backups[].backup_type", text},
               {"backups[].consistency_level", text},
               {"backups[].source_type", text},
               {"backups[].source_id", text},
               {"backups[].source_name", text},
               {"backups[].started_at", instant},
               {"backups[].completed_at", instant},
               {"backups[].logical_bytes", integer},
               {"backups[].stored_bytes", integer},
               {"backups[].chunk_count", integer},
               {"backups[].entry_count", integer},
               {"backups[].immutable_until", maybeInstant},
               {"backups[].self_contained_restore", boolean},
               {"backups[].manifest_hash", text},
               {"damaged_manifests", texts},
               {"missing_manifests", texts}});
  add("rebuild", {{"repository_id", text}, {"backups", integer}});
  // Two ways of nesting meet here: "findings[]." for the elements of a list and "coverage." for a
  // single object. The coverage members are checked only in documents where coverage is not null.
  add("scan", {{"repository_id", text},
               {"deep", boolean},
               {"started_at", instant},
               {"completed_at", instant},
               {"duration_seconds", number},
               {"backups_checked", integer},
               {"backups_healthy", integer},
               {"chunks_checked", integer},
               {"bytes_checked", integer},
               {"missing_chunks", integer},
               {"corrupted_chunks", integer},
               {"orphaned_chunks", integer},
               {"complete", boolean},
               {"affected_backup_ids", texts},
               {"findings", objects},
               {"findings[].severity", text},
               {"findings[].kind", text},
               {"findings[].backup_id", text},
               {"findings[].chunk_id", text},
               {"findings[].path", text},
               {"findings[].bytes", integer},
               {"findings[].message", text},
               {"findings[].recommended_action", text},
               {"findings[].affected_backup_ids", texts},
               {"coverage", maybeObject},
               {"coverage.subset", maybeText},
               {"coverage.stopped", boolean},
               {"coverage.chunks_verified", integer},
               {"coverage.bytes_verified", integer},
               {"coverage.ranges_verified", integer},
               {"coverage.cycle", integer},
               {"coverage.cycle_complete", boolean},
               {"coverage.cycle_ranges_verified", integer},
               {"coverage.cycle_chunks_verified", integer},
               {"coverage.cycle_chunks", integer},
               {"coverage.cycle_share", number},
               {"coverage.oldest_verification", maybeInstant},
               {"coverage.never_verified_ranges", integer},
               {"coverage.known_damaged_chunks", integer},
               {"report_path", text}});
  // Lists nest two deep here: "sources[].backups[].rules" belongs to each backup of each source.
  add("forget", {{"applied", boolean},
                 {"kept", integer},
                 {"to_remove", integer},
                 {"removed", integer},
                 {"named_but_kept", texts},
                 {"sources", objects},
                 {"sources[].source_id", text},
                 {"sources[].source_name", text},
                 {"sources[].backups", objects},
                 {"sources[].backups[].backup_id", text},
                 {"sources[].backups[].source_id", text},
                 {"sources[].backups[].completed_at", instant},
                 {"sources[].backups[].decision", text},
                 {"sources[].backups[].named", boolean},
                 {"sources[].backups[].rules", texts},
                 {"sources[].backups[].protected_until", maybeInstant},
                 {"sources[].backups[].minimum_retention_until", maybeInstant},
                 {"sources[].backups[].base_of", texts}});
  add("prune", {{"applied", boolean},
                {"orphaned_chunks", integer},
                {"orphaned_bytes", integer},
                {"temporary_files", integer},
                {"temporary_bytes", integer}});
  // The chunks and the manifests of a repair list items of one shape, so the shape is written once
  // and expanded below under both names.
  const std::vector<std::pair<std::string, std::string>> repairItem = {
      {"kind", text},        {"chunk_id", text},
      {"backup_id", text},   {"affected_backup_ids", texts},
      {"source", maybeText}, {"quarantine_path", maybeText},
      {"repaired", boolean}};
  // Built in three stages, counters, item lists and closing members, because the stages must come
  // out in document order.
  std::vector<std::pair<std::string, std::string>> repair = {{"applied", boolean},
                                                             {"backups_checked", integer},
                                                             {"repaired", integer},
                                                             {"unrepaired", integer},
                                                             {"rejected_copies", integer}};
  for (const std::string list : {"chunks", "manifests"}) {
    repair.emplace_back(list, objects);
    // Yields "chunks[].kind" and so on, then the same for "manifests[].", each group right behind
    // the entry of its list.
    for (const auto& [member, type] : repairItem) repair.emplace_back(list + "[]." + member, type);
  }
  repair.insert(repair.end(), {{"unrepairable", texts},
                               {"source_problems", objects},
                               {"source_problems[].path", text},
                               {"source_problems[].message", text},
                               {"incomplete_backup_ids", texts},
                               {"restored_manifests_unchecked", boolean},
                               {"whole", boolean}});
  add("repair", repair);
  add("health", {{"state", text},
                 {"message", text},
                 {"recommended_action", text},
                 {"backups", integer},
                 {"capacity_bytes", integer},
                 {"used_bytes", integer},
                 {"free_bytes", integer},
                 {"used_percent", number},
                 {"response_time_seconds", number},
                 {"checked_at", instant}});
  add("export", {{"backup_id", text}, {"path", text}, {"bytes", integer}});
  add("import", {{"backup_id", text},
                 {"new_chunks", integer},
                 {"new_bytes", integer},
                 {"existing_chunks", integer},
                 {"source_repository_id", text},
                 {"already_present", boolean}});
  // Two entries to a line; the document order runs left to right, then down.
  add("inspect", {{"format_version", integer}, {"backup_id", text},
                  {"chain_id", text},          {"parent_backup_id", text},
                  {"source_id", text},         {"source_type", text},
                  {"created_at", instant},     {"created_by_version", text},
                  {"encrypted", boolean},      {"encryption_algorithm", text},
                  {"key_version", text},       {"sections", objects},
                  {"sections[].type", text},   {"sections[].bytes", integer},
                  {"section_count", integer},  {"content_bytes", integer},
                  {"valid", boolean},          {"problem", text},
                  {"complete", boolean},       {"completed_at", maybeInstant}});
  return table;
}

// Says whether a value fits a type word of the table. The "or null" words accept a null in
// addition to the plain type.
bool hasType(const Value& v, const std::string& type) {
  using K = Value::Kind;
  if (type == "text") return v.kind == K::Text;
  if (type == "integer") return v.kind == K::Integer;
  // A number that happens to be whole may be printed without a fraction, as cycle_share is with
  // "1", so an Integer passes too.
  if (type == "number") return v.kind == K::Integer || v.kind == K::Number;
  if (type == "boolean") return v.kind == K::Boolean;
  // A text that also parses as an RFC 3339 time; a text that does not is no instant.
  if (type == "instant") return v.kind == K::Text && parseRFC3339(v.text).has_value();
  if (type == "instant or null") return v.kind == K::Null || hasType(v, "instant");
  if (type == "text or null") return v.kind == K::Null || v.kind == K::Text;
  if (type == "object or null") return v.kind == K::Null || v.kind == K::Object;
  if (type == "list of objects") {
    // A value that is no array has no elements and falls through the loop, so the kind check after
    // it decides. An empty list passes here, and validateObject records it as unseen.
    for (const Value& e : v.elements) {
      if (e.kind != K::Object) return false;
    }
    return v.kind == K::Array;
  }
  if (type == "list of texts") {
    for (const Value& e : v.elements) {
      if (e.kind != K::Text) return false;
    }
    return v.kind == K::Array;
  }
  ADD_FAILURE() << "no such type in the table: " << type;
  return false;
}

// Checks the object against the table's members under prefix: the same
// names in the same order, each of its type, lists of objects element by
// element and objects that are not null. Returns the paths of the lists of
// objects that held no element, whose members this document could not show.
void validateObject(const Value& object, const std::vector<Member>& members, const std::string& prefix,
                    std::set<std::string>& unseen) {
  // Collects the direct members of the object at hand. This function returns void and reports
  // through unseen because googletest's fatal assertions may only be used in functions that return
  // nothing.
  std::vector<const Member*> own;
  for (const Member& m : members) {
    // The path behind the prefix, or empty if the path does not start with it.
    const std::string rest = m.path.substr(0, prefix.size()) == prefix ? m.path.substr(prefix.size()) : "";
    // A dot in the rest means a deeper level. Under the prefix "sources[]." the path
    // "sources[].backups" leaves "backups" and belongs here, while "sources[].backups[].rules"
    // leaves "backups[].rules" and waits for the recursion.
    if (!rest.empty() && m.path.size() > prefix.size() && rest.find('.') == std::string::npos) own.push_back(&m);
  }
  ASSERT_EQ(object.kind, Value::Kind::Object) << prefix;
  std::vector<std::string> expected, found;
  for (const Member* m : own) expected.push_back(m->path.substr(prefix.size()));
  for (const auto& [key, value] : object.members) found.push_back(key);
  // Has to be fatal: the loop below pairs own[i] with object.members[i], which is only valid once
  // both lists are known to have the same length and order.
  ASSERT_EQ(found, expected) << "members of " << (prefix.empty() ? "the document" : prefix);
  for (std::size_t i = 0; i < own.size(); ++i) {
    const Value& value = object.members[i].second;
    EXPECT_TRUE(hasType(value, own[i]->type)) << own[i]->path << " is no " << own[i]->type;
    // A null is complete as it stands and has no members to compare. Unlike an empty list, it is
    // not recorded in unseen.
    if (own[i]->type == "object or null" && value.kind == Value::Kind::Object) {
      validateObject(value, members, own[i]->path + ".", unseen);
    }
    if (own[i]->type != "list of objects") continue;
    // For "sources" this gives the prefix "sources[].", under which the recursion finds the
    // members of each element.
    const std::string nested = own[i]->path + "[].";
    // One element with an empty list is enough to record the path, even if its siblings have
    // entries. The set keeps each path once.
    if (value.elements.empty()) unseen.insert(own[i]->path);
    for (const Value& element : value.elements) validateObject(element, members, nested, unseen);
  }
}

// Parses a command's standard output and checks it against its schema;
// lists it left empty are added to unseen.
Value validated(const std::string& command, const std::string& out, std::set<std::string>& unseen) {
  // Adds the command and its whole output to every failure reported below, those from the
  // recursion included.
  SCOPED_TRACE(command + ": " + out);
  std::optional<Value> doc = parseLine(out);
  // The failure is already recorded by then. The caller gets a null Value, on which each lookup
  // fails again without crashing.
  if (!doc) return {};
  std::vector<Member> members;
  for (const Member& m : schemaTable()) {
    if (m.schema == command) members.push_back(m);
  }
  // Catches a command name the table does not know, for which there would be no members to compare
  // with.
  EXPECT_FALSE(members.empty());
  validateObject(*doc, members, "", unseen);
  // A fatal failure inside validateObject leaves only that function, so control can arrive here
  // with a document that has no first member.
  if (doc->kind == Value::Kind::Object && !doc->members.empty()) {
    // The version at the end is fixed at 1 for every command. A schema raised to another version
    // needs a change here.
    EXPECT_EQ(doc->members.front().second.text, "brakmor-repo/" + command + "/1");
  }
  return *doc;
}

const std::string kDemoContainer = std::string(BRAKMOR_DEMO_DIR) + "/beispiel.brakmor";
const std::string kReadme = std::string(BRAKMOR_DEMO_DIR) + "/../README.md";

// googletest builds a new fixture object for each test, so every test works on its own directory
// and its own newly created repository.
class JsonOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository comes from the tool itself. If that fails, the fatal assertion keeps the test
    // body from running.
    const RunResult created = runTool({"create", "--path", root()});
    ASSERT_EQ(created.status, 0) << created.err;
  }
  std::string root() const { return dir_.file("repo"); }
  // Takes the arguments by value and puts --json last, behind everything the test passes. Tests
  // that want the plain text output call runTool directly.
  RunResult run(std::vector<std::string> arguments) {
    arguments.push_back("--json");
    return runTool(arguments);
  }
  TemporaryDirectory dir_;
};

// Every command on a small repository, each document against its table;
// between them the lists of objects are shown with elements at least once.
TEST_F(JsonOutput, EveryCommandWritesItsDocumentedDocument) {
  // Gathers, over all steps, the lists that came out empty at least once.
  std::set<std::string> unseen;
  const std::string container = dir_.file("out.brakmor");
  struct Step {
    std::string command;
    std::vector<std::string> arguments;
  };
  // The order matters. The import supplies the only backup, the export writes the container that
  // inspect and repair read, and the applied forget comes last because it removes that backup
  // again.
  const std::vector<Step> steps = {
      {"import", {"import", "--path", root(), "--in", kDemoContainer}},
      {"info", {"info", "--path", root()}},
      {"list", {"list", "--path", root()}},
      {"rebuild", {"rebuild", "--path", root()}},
      {"scan", {"scan", "--path", root()}},
      {"scan", {"scan", "--path", root(), "--deep", "--subset", "1/7"}},
      {"scan", {"scan", "--path", root(), "--deep"}},
      {"health", {"health", "--path", root()}},
      {"prune", {"prune", "--path", root()}},
      {"prune", {"prune", "--path", root(), "--apply"}},
      {"export", {"export", "--path", root(), "--backup", "demo-2024-03-07", "--out", container}},
      {"inspect", {"inspect", "--in", container}},
      {"repair", {"repair", "--path", root(), "--in", container}},
      {"forget", {"forget", "--path", root(), "--keep-last", "1"}},
      {"forget", {"forget", "--path", root(), "--backup", "demo-2024-03-07", "--apply"}},
  };
  // Holds the latest document per command: for scan the full deep one, for forget the applied one.
  // All three scans are kept in scans, in the order they ran.
  std::map<std::string, Value> last;
  std::vector<Value> scans;
  for (const Step& step : steps) {
    const RunResult result = run(step.arguments);
    SCOPED_TRACE(step.command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // A set per step, merged into unseen afterwards. Despite its name it is filled, with the lists
    // this one document left empty.
    std::set<std::string> empty;
    last[step.command] = validated(step.command, result.out, empty);
    if (step.command == "scan") scans.push_back(last[step.command]);
    unseen.insert(empty.begin(), empty.end());
  }
  std::set<std::string> commands;
  for (const Member& m : schemaTable()) commands.insert(m.schema);
  // Ties the steps to the table: a schema added there without a step here fails. contains() is
  // used because operator[] would create the missing entry.
  for (const std::string& command : commands) EXPECT_TRUE(last.contains(command)) << command << " was not run";

  // What the text shows, as the figures behind it.
  EXPECT_EQ(last["import"]["backup_id"].text, "demo-2024-03-07");
  EXPECT_EQ(last["import"]["new_chunks"].text, "3");
  EXPECT_EQ(last["import"]["new_bytes"].text, "80");
  EXPECT_EQ(last["info"]["path"].text, root());
  // at() throws on an empty list, which googletest reports as a failure of this test.
  const Value& row = last["list"]["backups"].elements.at(0);
  EXPECT_EQ(row["source_name"].text, "Demo-Laptop");
  EXPECT_EQ(row["stored_bytes"].text, "80");
  EXPECT_EQ(row["immutable_until"].kind, Value::Kind::Null);
  // The third scan, deep and without a subset. References into a std::map stay valid while later
  // lookups add entries.
  const Value& deep = last["scan"];
  EXPECT_TRUE(deep["deep"].boolean);
  EXPECT_TRUE(deep["complete"].boolean);
  EXPECT_EQ(deep["bytes_checked"].text, "80");
  EXPECT_TRUE(stdfs::is_regular_file(deep["report_path"].text)) << deep["report_path"].text;
  EXPECT_EQ(stdfs::path(deep["report_path"].text).parent_path(), stdfs::path(root() + "/verification"));
  // The coverage: none for the quick scan, the slice's for the partial one,
  // everything for the full one.
  ASSERT_EQ(scans.size(), 3u);
  // The positions follow the steps: 0 is the quick scan, 1 the one with --subset, 2 the full deep
  // scan.
  EXPECT_EQ(scans[0]["coverage"].kind, Value::Kind::Null);
  const Value& slice = scans[1]["coverage"];
  ASSERT_EQ(slice.kind, Value::Kind::Object);
  EXPECT_EQ(slice["subset"].text, "1/7");
  EXPECT_FALSE(slice["stopped"].boolean);
  // There are 4096 ranges in all, which seven does not divide: 7 × 585 = 4095. The first slice is
  // expected to hold the one left over, hence 586.
  EXPECT_EQ(slice["ranges_verified"].text, "586");
  EXPECT_EQ(slice["cycle"].text, "1");
  EXPECT_FALSE(slice["cycle_complete"].boolean);
  EXPECT_EQ(slice["cycle_chunks"].text, "3");
  // Null as long as some ranges have not been verified at all; after the full scan below it is a
  // text.
  EXPECT_EQ(slice["oldest_verification"].kind, Value::Kind::Null);
  // 4096 - 586 = 3510 ranges are still waiting for their first verification.
  EXPECT_EQ(slice["never_verified_ranges"].text, std::to_string(4096 - 586));
  const Value& whole = deep["coverage"];
  ASSERT_EQ(whole.kind, Value::Kind::Object);
  // A scan without --subset says null here, not an empty text.
  EXPECT_EQ(whole["subset"].kind, Value::Kind::Null);
  EXPECT_EQ(whole["chunks_verified"].text, "3");
  EXPECT_EQ(whole["bytes_verified"].text, "80");
  EXPECT_EQ(whole["ranges_verified"].text, "4096");
  EXPECT_TRUE(whole["cycle_complete"].boolean);
  // Spelled without a fraction although the table calls it a number; the comparison is by
  // spelling.
  EXPECT_EQ(whole["cycle_share"].text, "1");
  EXPECT_EQ(whole["oldest_verification"].kind, Value::Kind::Text);
  EXPECT_EQ(whole["never_verified_ranges"].text, "0");
  EXPECT_EQ(whole["known_damaged_chunks"].text, "0");
  EXPECT_EQ(last["health"]["state"].text, "healthy");
  // The bytes before the footer, as "Größe" counts them.
  EXPECT_GT(std::stoll(last["export"]["bytes"].text), 0);
  EXPECT_LT(std::stoll(last["export"]["bytes"].text), static_cast<long long>(stdfs::file_size(container)));
  EXPECT_TRUE(last["inspect"]["complete"].boolean);
  EXPECT_TRUE(last["inspect"]["valid"].boolean);
  EXPECT_EQ(last["forget"]["removed"].text, "1");
  EXPECT_TRUE(last["forget"]["applied"].boolean);
  // Looks at the disk as well, so the removal is not taken from the document's word alone.
  EXPECT_FALSE(stdfs::exists(root() + "/manifests/demo-2024-03-07.manifest.json"));
  EXPECT_TRUE(last["repair"]["whole"].boolean);
  // The repair ran before the applied forget, so it still found the imported backup.
  EXPECT_EQ(last["repair"]["backups_checked"].text, "1");
  // Lists that stayed empty here are shown by the damaged scan and the
  // repair below.
  EXPECT_EQ(unseen, (std::set<std::string>{"findings", "chunks", "manifests", "source_problems"}));
}

// Two backups share a chunk that is gone and a third lost its manifest: each
// finding names its kind, file and every backup it leaves unrestorable; the
// document comes before the error lines, which name repository_incomplete.
TEST_F(JsonOutput, ScanNamesEachFindingsKindFileAndAffectedBackups) {
  // Chunks are found by the hash of their content, so the text "geteilt" in b-1 and b-2 is one
  // file. Removing it damages both backups.
  writeBackup(root(), "b-1", {{"/a", {"geteilt", "eigen-1"}}});
  writeBackup(root(), "b-2", {{"/b", {"eigen-2", "geteilt"}}});
  writeBackup(root(), "b-3", {{"/c", {"eigen-3"}}});
  // The catalog knows b-3, whose manifest is then lost.
  ASSERT_EQ(runTool({"rebuild", "--path", root()}).status, 0);
  stdfs::remove(root() + "/manifests/b-3.manifest.json");
  // The path is worked out once, for the removal here and for the finding's path expected below.
  const std::string shared = chunkFile(root(), sha256Hex("geteilt"));
  stdfs::remove(shared);

  // Neither scan mends anything, so both meet the same damage and must report the same findings.
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "quick");
    std::vector<std::string> arguments = {"scan", "--path", root()};
    if (deep) arguments.emplace_back("--deep");
    const RunResult result = run(arguments);
    EXPECT_EQ(result.status, 1);
    // With the times taken out, standard error can be compared as a whole: the log record first,
    // then the JSON error line, then the plain one.
    EXPECT_EQ(testsupport::withoutLogTimes(result.err),
              testsupport::repairHintRecord(1) +
                  "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"das Repository ist nicht vollständig "
                  "wiederherstellbar\",\"kind\":\"repository_incomplete\"}\n"
                  "brakmor-repo: das Repository ist nicht vollständig wiederherstellbar\n");
    std::set<std::string> unseen;
    const Value doc = validated("scan", result.out, unseen);
    // Empty means that the findings list had elements, so their members were checked too.
    EXPECT_EQ(unseen, std::set<std::string>{});
    EXPECT_FALSE(doc["complete"].boolean);
    EXPECT_EQ(doc["missing_chunks"].text, "1");
    const std::vector<Value>& findings = doc["findings"].elements;
    // Fatal, because the three findings are read by position: the chunk, the manifest, then the
    // orphans.
    ASSERT_EQ(findings.size(), 3u) << result.out;
    const Value& chunk = findings[0];
    EXPECT_EQ(chunk["kind"].text, "missing_chunk");
    EXPECT_EQ(chunk["severity"].text, "critical");
    // The single id names the first backup concerned; affected_backup_ids carries both.
    EXPECT_EQ(chunk["backup_id"].text, "b-1");
    EXPECT_EQ(chunk["chunk_id"].text, sha256Hex("geteilt"));
    EXPECT_EQ(chunk["path"].text, shared);
    // The length of "geteilt", although the file itself is gone.
    EXPECT_EQ(chunk["bytes"].text, "7");
    ASSERT_EQ(chunk["affected_backup_ids"].elements.size(), 2u);
    EXPECT_EQ(chunk["affected_backup_ids"].elements[0].text, "b-1");
    EXPECT_EQ(chunk["affected_backup_ids"].elements[1].text, "b-2");
    const Value& manifest = findings[1];
    EXPECT_EQ(manifest["kind"].text, "missing_manifest");
    EXPECT_EQ(manifest["path"].text, root() + "/manifests/b-3.manifest.json");
    ASSERT_EQ(manifest["affected_backup_ids"].elements.size(), 1u);
    EXPECT_EQ(manifest["affected_backup_ids"].elements[0].text, "b-3");
    // With its manifest lost, nothing refers to the chunk of b-3 any more. It is listed as a
    // warning and affects no backup, because the missing manifest above already accounts for b-3.
    const Value& orphans = findings[2];
    EXPECT_EQ(orphans["kind"].text, "orphaned_chunks");
    EXPECT_EQ(orphans["severity"].text, "warning");
    EXPECT_EQ(orphans["affected_backup_ids"].elements.size(), 0u);
    std::vector<std::string> affected;
    for (const Value& id : doc["affected_backup_ids"].elements) affected.push_back(id.text);
    // The union over all findings, each backup once.
    EXPECT_EQ(affected, (std::vector<std::string>{"b-1", "b-2", "b-3"}));
  }
}

// A corrupted chunk in a deep scan: its kind and the bytes its file held.
TEST_F(JsonOutput, DeepScanNamesACorruptedChunkWithTheBytesRead) {
  writeBackup(root(), "b-1", {{"/a", {"inhalt"}}});
  // The file stays in place under the old hash while its content no longer matches it.
  writeFile(chunkFile(root(), sha256Hex("inhalt")), "verändert!");
  const RunResult result = run({"scan", "--path", root(), "--deep"});
  EXPECT_EQ(result.status, 1);
  std::set<std::string> unseen;
  const Value doc = validated("scan", result.out, unseen);
  ASSERT_EQ(doc["findings"].elements.size(), 1u);
  const Value& finding = doc["findings"].elements[0];
  EXPECT_EQ(finding["kind"].text, "corrupted_chunk");
  // "verändert!" has ten characters but eleven bytes, since ä takes two in UTF-8. The original
  // "inhalt" had six, so the figure comes from the damaged file.
  EXPECT_EQ(finding["bytes"].text, "11");
  EXPECT_EQ(doc["corrupted_chunks"].text, "1");
}

// Builds the two lines a failure leaves on standard error, the JSON one and then the plain one.
// The message goes into the JSON unescaped, so it must not contain quotes, backslashes or control
// characters.
std::string errorLines(const std::string& message, const std::string& kind) {
  return "{\"schema\":\"brakmor-repo/error/1\",\"error\":\"" + message + "\",\"kind\":\"" + kind +
         "\"}\nbrakmor-repo: " + message + "\n";
}

// The texts of a list of texts.
std::vector<std::string> textsOf(const Value& list) {
  std::vector<std::string> texts;
  for (const Value& element : list.elements) texts.push_back(element.text);
  return texts;
}

// A repair from a source that cannot be opened and a copy holding one chunk
// corrupted: per item what was (or would be) taken from where and where the
// damaged file went, what stays broken, the document ahead of the error
// lines; then a whole copy mends the rest and the run ends with status 0.
TEST_F(JsonOutput, RepairSaysPerItemWhatWasTakenFromWhereAndWhatStaysIncomplete) {
  // b-1 needs "eins" and "geteilt", b-2 only "geteilt", b-3 only "drei". Each kind of damage below
  // can thus be told by the backups it reaches.
  writeBackup(root(), "b-1", {{"/a", {"eins", "geteilt"}}});
  writeBackup(root(), "b-2", {{"/b", {"geteilt"}}});
  writeBackup(root(), "b-3", {{"/c", {"drei"}}});
  // Enters b-3 in the catalog, so that its manifest can be missed once it is gone.
  ASSERT_EQ(runTool({"rebuild", "--path", root()}).status, 0);
  const std::string whole = dir_.file("ganz");
  const std::string partial = dir_.file("teilweise");
  const std::string gone = dir_.file("fehlt.brakmor");
  // Both copies are taken while the repository is still intact. Made after the damage, they would
  // have nothing to repair from.
  stdfs::copy(root(), whole, stdfs::copy_options::recursive);
  stdfs::copy(root(), partial, stdfs::copy_options::recursive);
  // Adds write permission for the owner first, so that the write also works on a file that lacks
  // it; the other permission bits stay as they are.
  const auto overwrite = [](const std::string& file, const std::string& bytes) {
    stdfs::permissions(file, stdfs::perms::owner_write, stdfs::perm_options::add);
    writeFile(file, bytes);
  };
  // Spoils the copy's version of the one chunk that the repository is about to lose, so this
  // source cannot bring it back.
  overwrite(chunkFile(partial, sha256Hex("eins")), "eimer");
  stdfs::remove(chunkFile(root(), sha256Hex("eins")));
  // Two letters swapped and the same seven bytes in length, so the size gives nothing away and
  // only the hash shows the damage.
  overwrite(chunkFile(root(), sha256Hex("geteilt")), "getielt");
  stdfs::remove(root() + "/manifests/b-3.manifest.json");
  // Looks an item up by its content's hash, so the test does not depend on the order of the list.
  // The reference points into doc. If nothing matches, the failure is recorded and a null Value
  // returned.
  const auto chunkNamed = [](const Value& doc, const std::string& content) -> const Value& {
    for (const Value& item : doc["chunks"].elements) {
      if (item["chunk_id"].text == sha256Hex(content)) return item;
    }
    ADD_FAILURE() << "no item for the chunk " << content;
    static const Value kNone;
    return kNone;
  };

  // The simulation goes first and must leave the repository as it was. Otherwise the applied run,
  // held to the same counts, would find less to do.
  for (const bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "applied" : "simulated");
    // The source that does not exist is named first: it must end up in source_problems without
    // keeping the second source from being used.
    std::vector<std::string> arguments = {"repair", "--path", root(), "--in", gone, "--from", partial};
    if (apply) arguments.emplace_back("--apply");
    const RunResult result = run(arguments);
    // Status 1 in both rounds, because "eins" stays missing whether or not the rest is mended.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(testsupport::withoutLogTimes(result.err),
              "level=WARN msg=\"eine kopie in der quelle ist beschädigt und wird nicht verwendet\" "
              "service=brakmor-repo component=repository chunk_id=" +
                  sha256Hex("eins") + " source=" + chunkFile(partial, sha256Hex("eins")) + "\n" +
                  errorLines("das Repository ist nicht vollständig wiederherstellbar", "repository_incomplete"));
    std::set<std::string> unseen;
    const Value doc = validated("repair", result.out, unseen);
    // The document shows chunks, manifests and source problems all with elements, so every nested
    // member is checked.
    EXPECT_EQ(unseen, std::set<std::string>{});
    EXPECT_EQ(doc["applied"].boolean, apply);
    EXPECT_EQ(doc["backups_checked"].text, "3");
    // The chunk "geteilt" and the manifest of b-3 count as repaired, "eins" as unrepaired. The
    // simulation reports the same figures for what it would do.
    EXPECT_EQ(doc["repaired"].text, "2");
    EXPECT_EQ(doc["unrepaired"].text, "1");
    EXPECT_EQ(doc["rejected_copies"].text, "1");
    ASSERT_EQ(doc["chunks"].elements.size(), 2u) << result.out;
    const Value& eins = chunkNamed(doc, "eins");
    EXPECT_EQ(eins["kind"].text, "missing_chunk");
    EXPECT_EQ(eins["backup_id"].text, "b-1");
    EXPECT_EQ(textsOf(eins["affected_backup_ids"]), std::vector<std::string>{"b-1"});
    // A rejected copy does not count as a source, so the member is null even though the partial
    // copy had a file for this chunk.
    EXPECT_EQ(eins["source"].kind, Value::Kind::Null);
    EXPECT_EQ(eins["quarantine_path"].kind, Value::Kind::Null);
    EXPECT_FALSE(eins["repaired"].boolean);
    const Value& geteilt = chunkNamed(doc, "geteilt");
    EXPECT_EQ(geteilt["kind"].text, "corrupted_chunk");
    EXPECT_EQ(textsOf(geteilt["affected_backup_ids"]), (std::vector<std::string>{"b-1", "b-2"}));
    // The repository as passed with --from, not the single file inside it.
    EXPECT_EQ(geteilt["source"].text, partial);
    EXPECT_TRUE(geteilt["repaired"].boolean);
    if (apply) {
      // Set only in the applied run, since a simulation moves nothing.
      const std::string kept = geteilt["quarantine_path"].text;
      // The name starts with the chunk's hash and a dot; what follows is left open here.
      EXPECT_TRUE(kept.starts_with(root() + "/quarantine/" + sha256Hex("geteilt") + ".")) << kept;
      // The damaged bytes are kept as they were found, not deleted or overwritten.
      EXPECT_EQ(readFile(kept), "getielt");
    } else {
      EXPECT_EQ(geteilt["quarantine_path"].kind, Value::Kind::Null);
    }
    ASSERT_EQ(doc["manifests"].elements.size(), 1u) << result.out;
    const Value& manifest = doc["manifests"].elements[0];
    EXPECT_EQ(manifest["kind"].text, "missing_manifest");
    // An empty text rather than null, as the table types chunk_id as plain text.
    EXPECT_EQ(manifest["chunk_id"].text, "");
    EXPECT_EQ(manifest["backup_id"].text, "b-3");
    EXPECT_EQ(textsOf(manifest["affected_backup_ids"]), std::vector<std::string>{"b-3"});
    EXPECT_EQ(manifest["source"].text, partial);
    // The manifest was missing, not damaged, so there was no file to set aside.
    EXPECT_EQ(manifest["quarantine_path"].kind, Value::Kind::Null);
    EXPECT_TRUE(manifest["repaired"].boolean);
    // Stays empty although one item is unrepaired: "eins" shows up in the chunks list and in the
    // unrepaired count instead.
    EXPECT_EQ(doc["unrepairable"].elements.size(), 0u);
    ASSERT_EQ(doc["source_problems"].elements.size(), 1u) << result.out;
    EXPECT_EQ(doc["source_problems"].elements[0]["path"].text, gone);
    EXPECT_NE(doc["source_problems"].elements[0]["message"].text, "");
    // b-2 is not in the list, because its one chunk "geteilt" is among the repaired items.
    EXPECT_EQ(textsOf(doc["incomplete_backup_ids"]), std::vector<std::string>{"b-1"});
    // True in the simulation and false once the repair has been applied.
    EXPECT_EQ(doc["restored_manifests_unchecked"].boolean, !apply);
    EXPECT_FALSE(doc["whole"].boolean);
  }

  // What is left, the missing chunk, from the whole copy.
  for (const bool apply : {false, true}) {
    // Again simulated before applied, and again both rounds must agree on the counts.
    SCOPED_TRACE(apply ? "applied from the whole copy" : "simulated from the whole copy");
    std::vector<std::string> arguments = {"repair", "--path", root(), "--from", whole};
    if (apply) arguments.emplace_back("--apply");
    const RunResult result = run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::set<std::string> unseen;
    const Value doc = validated("repair", result.out, unseen);
    // The applied run above has brought back the manifest, and the only source given here can be
    // opened, so these two lists are empty now.
    EXPECT_EQ(unseen, (std::set<std::string>{"manifests", "source_problems"}));
    EXPECT_EQ(doc["applied"].boolean, apply);
    EXPECT_EQ(doc["repaired"].text, "1");
    EXPECT_EQ(doc["unrepaired"].text, "0");
    ASSERT_EQ(doc["chunks"].elements.size(), 1u) << result.out;
    EXPECT_EQ(chunkNamed(doc, "eins")["source"].text, whole);
    // The chunk was missing, so there is no damaged file to put in quarantine.
    EXPECT_EQ(chunkNamed(doc, "eins")["quarantine_path"].kind, Value::Kind::Null);
    EXPECT_EQ(doc["incomplete_backup_ids"].elements.size(), 0u);
    EXPECT_FALSE(doc["restored_manifests_unchecked"].boolean);
    EXPECT_TRUE(doc["whole"].boolean);
  }
  // A separate deep scan confirms the result independently of what the repair says about itself.
  EXPECT_EQ(runTool({"scan", "--path", root(), "--deep"}).status, 0);
}

// The common failures: nothing on standard output, the JSON line and then
// the usual line, byte for byte; the same command without --json prints the
// usual line alone.
TEST_F(JsonOutput, EachCommonFailureNamesItsKindAheadOfTheErrorLine) {
  // The holder's time carries half a second, and the message expected below shows it without:
  // 15:45:02.5 becomes 15:45:02.
  const std::string lockHolder =
      R"({"process_id": 42, "hostname": "nas", "acquired_at": "2024-03-07T15:45:02.5+01:00"})";
  const std::string locked = dir_.file("gesperrt");
  ASSERT_EQ(runTool({"create", "--path", locked}).status, 0);
  writeFile(locked + "/repository.lock", lockHolder);
  const std::string broken = dir_.file("kaputt.brakmor");
  {
    // An unreadable container turns into an empty text, which the size check then stops.
    std::string bytes = readFile(kDemoContainer).value_or("");
    ASSERT_GT(bytes.size(), 200u);
    // A byte inside the manifest section's content.
    const std::size_t at = bytes.find("demo-2024-03-07", 100);
    ASSERT_NE(at, std::string::npos);
    // Replaces one byte and keeps the length, so the positions of everything else in the container
    // stay the same.
    bytes[at] = 'X';
    writeFile(broken, bytes);
  }
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    // Without the "brakmor-repo: " in front and the line feed behind, which the checks below add.
    std::string message;
    std::string kind;
  };
  // Each case runs twice, as text and with --json, so the failing condition has to survive the
  // first run. The directory "leer" is created after this list but before the loop: it exists and
  // holds no repository.
  const std::vector<Case> cases = {
      {"locked",
       {"prune", "--path", locked},
       "das repository wird bereits von einem anderen vorgang beschrieben (Prozess 42 auf nas, seit "
       "2024-03-07T15:45:02+01:00)",
       "repository_locked"},
      {"not found",
       {"info", "--path", dir_.file("leer")},
       "das verzeichnis enthält kein brakmor-repository: " + dir_.file("leer"),
       "repository_not_found"},
      {"backup not found",
       {"export", "--path", root(), "--backup", "gibt-es-nicht", "--out", dir_.file("x.brakmor")},
       "das backup ist im repository nicht vorhanden (kennung gibt-es-nicht)",
       "backup_not_found"},
      {"flag error before --json",
       {"list", "--unbekannt", "--path", root()},
       "flag provided but not defined: -unbekannt",
       "usage"},
  };
  stdfs::create_directory(dir_.file("leer"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult text = runTool(c.arguments);
    // For the flag error, --json stands behind the unknown flag, since run() appends it. The JSON
    // line is expected all the same.
    const RunResult json = run(c.arguments);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(text.status, 1);
    // Fatal, as the subtraction below relies on this ending: the prefix "brakmor-repo: " has 14
    // bytes and the line feed one, which makes the 15.
    ASSERT_TRUE(text.err.ends_with("brakmor-repo: " + c.message + "\n")) << text.err;
    // Whatever the text run wrote before its error line (a flag summary)
    // comes first here too, then the two lines.
    const std::string before = text.err.substr(0, text.err.size() - c.message.size() - 15);
    // Text ahead of the two lines is allowed for the usage error alone; for the other kinds they
    // must be the entire output.
    EXPECT_EQ(json.err, (c.kind == "usage" ? before : std::string()) + errorLines(c.message, c.kind));
  }

  // A container damaged inside a section, for import and for inspect.
  const RunResult imported = run({"import", "--path", root(), "--in", broken});
  EXPECT_EQ(imported.status, 1);
  EXPECT_EQ(imported.out, "");
  // Takes the first line with its line feed. With no line feed at all, npos + 1 wraps to 0, and
  // parseLine refuses the empty text that results.
  std::optional<Value> line = parseLine(imported.err.substr(0, imported.err.find('\n') + 1));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["kind"].text, "container_corrupted") << imported.err;
  // The wording is not fixed here. What counts is that the plain line carries the same message as
  // the JSON line and that nothing follows it.
  EXPECT_EQ(imported.err.substr(imported.err.find('\n') + 1), "brakmor-repo: " + (*line)["error"].text + "\n");

  const RunResult inspected = run({"inspect", "--in", broken});
  EXPECT_EQ(inspected.status, 1);
  std::set<std::string> unseen;
  // Unlike the other failures, inspect still writes its full document, with the problem in it, and
  // ends with status 1.
  const Value doc = validated("inspect", inspected.out, unseen);
  EXPECT_FALSE(doc["valid"].boolean);
  EXPECT_NE(doc["problem"].text, "");
  EXPECT_EQ(inspected.err, errorLines("der container hat die prüfung nicht bestanden", "container_corrupted"));
}

// Log records become JSON lines only on request; an unknown format keeps text
// and says so once.
TEST_F(JsonOutput, LogRecordsAreJsonLinesOnlyWhenTheVariableAsksForThem) {
  ASSERT_EQ(runTool({"import", "--path", root(), "--in", kDemoContainer}).status, 0);
  // Its absence is what makes a listing log something: the tool warns and builds the catalog anew.
  const std::string catalog = root() + "/indexes/catalog.json";
  struct Case {
    // No value stands for a run with the variable unset.
    std::optional<std::string> value;
    bool json;
    bool warned;
  };
  // The upper-case spelling counts as a request for JSON as well, and "xml" is the unknown format.
  for (const Case& c : {Case{"json", true, false}, Case{"JSON", true, false}, Case{"text", false, false},
                        Case{std::nullopt, false, false}, Case{"xml", false, true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Removed in every round, because the listing before has rebuilt it and the next one would
    // have nothing to log.
    stdfs::remove(catalog);
    RunOptions options;
    options.environment = {{"BRAKMOR_REPO_LOG_FORMAT", c.value}};
    const RunResult listed = runTool({"list", "--path", root()}, options);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.err);
    std::vector<std::string> records;
    for (std::string record; std::getline(lines, record);) records.push_back(record);
    // One record for the rebuilt catalog, plus the one about the format in the unknown case. Being
    // fatal, it also makes records[0] and back() below valid.
    ASSERT_EQ(records.size(), c.warned ? 2u : 1u) << listed.err;
    if (c.warned) {
      EXPECT_NE(records[0].find("unbekanntes protokollformat"), std::string::npos) << records[0];
      EXPECT_NE(records[0].find("wert=xml"), std::string::npos) << records[0];
    }
    // The complaint about the format comes first if there is one, so the catalog's record is the
    // last in every case.
    const std::string& healed = records.back();
    if (c.json) {
      // getline has cut off the line feed that parseLine insists on.
      std::optional<Value> record = parseLine(healed + "\n");
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["level"].text, "WARN");
      EXPECT_EQ((*record)["msg"].text, "der katalog fehlt und wird aus den manifesten neu aufgebaut");
    } else {
      EXPECT_TRUE(healed.starts_with("time=")) << healed;
    }
  }
}

// The README's tables say member for member what the test's table says.
TEST(JsonSchemaDocumentation, ReadmeTablesMatchTheValidatedSchemas) {
  const std::optional<std::string> readme = readFile(kReadme);
  ASSERT_TRUE(readme);
  // From schema word to its rows in the order they appear, so the comparison at the end notices
  // order and repetition as well.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> documented;
  std::string current;
  std::istringstream lines(*readme);
  for (std::string line; std::getline(lines, line);) {
    const std::string heading = "#### `brakmor-repo/";
    if (line.starts_with(heading)) {
      // Takes what lies between the heading's prefix and the next slash: the heading for
      // "brakmor-repo/scan/1" gives "scan".
      current = line.substr(heading.size(), line.find('/', heading.size()) - heading.size());
      continue;
    }
    // Any other heading closes the section, so that tables further down are not added to the last
    // schema.
    if (line.starts_with("#")) current.clear();
    if (current.empty() || !line.starts_with("| `")) continue;
    // In "| `bytes` | integer |" the path starts at 3 and end is 8. The type begins four further
    // on at 12, and typeEnd is 19, which leaves 19 - 8 - 4 = 7 characters for "integer".
    const std::size_t end = line.find("` |", 3);
    const std::size_t typeEnd = line.find(" |", end + 3);
    ASSERT_NE(typeEnd, std::string::npos) << line;
    documented[current].emplace_back(line.substr(3, end - 3), line.substr(end + 4, typeEnd - end - 4));
  }
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> tested;
  for (const Member& m : schemaTable()) tested[m.schema].emplace_back(m.path, m.type);
  // Works in both directions: a row or a whole schema that exists on one side only fails.
  EXPECT_EQ(documented, tested);
}

// One kind per sentinel the program defines, each listed in the README's
// table of kinds with "error" for the rest.
TEST(JsonSchemaDocumentation, EverySentinelHasAKindAndTheReadmeListsThemAll) {
  // The sentinels' names, collected from the text of the headers. A definition has to be written
  // just as the marker below has it to be counted.
  std::set<std::string> defined;
  for (const auto& entry : stdfs::recursive_directory_iterator(std::string(BRAKMOR_DEMO_DIR) + "/../src")) {
    if (entry.path().extension() != ".h") continue;
    const std::string text = readFile(entry.path().string()).value_or("");
    const std::string marker = "inline constexpr Sentinel ";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const std::size_t start = at + marker.size();
      // The name runs from the marker to the opening brace, which must follow it directly; a space
      // in between would become part of the name.
      defined.insert(text.substr(start, text.find('{', start) - start));
    }
  }
  // The one marker that is no error of its own: how a text is laid out.
  defined.erase("ErrPreformatted");
  std::set<std::string> words;
  for (const cli::ErrorKind& kind : cli::errorKinds()) words.emplace(kind.word);
  // Compares the numbers, not which kind belongs to which sentinel. A new sentinel without a kind
  // of its own therefore shows up here as a difference of one.
  EXPECT_EQ(cli::errorKinds().size(), defined.size()) << "a sentinel without a kind, or a kind too many";
  words.insert("error");

  const std::optional<std::string> readme = readFile(kReadme);
  ASSERT_TRUE(readme);
  std::set<std::string> listed;
  bool inTable = false;
  std::istringstream lines(*readme);
  for (std::string line; std::getline(lines, line);) {
    // The table is recognised by this exact header line. If the README words it differently,
    // listed stays empty and the comparison below fails.
    if (line == "| kind | the error |") inTable = true;
    // The first empty line ends the table, so later tables with a code word in their first column
    // are not read.
    if (inTable && line.empty()) break;
    if (inTable && line.starts_with("| `")) listed.insert(line.substr(3, line.find('`', 3) - 3));
  }
  // Both are sets, so neither the order of the rows nor a repeated word matters, but a word
  // missing on either side does.
  EXPECT_EQ(listed, words);
}

}  // namespace
}  // namespace brakmor::e2e
