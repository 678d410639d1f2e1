// The decisions of the way to a watched folder and below it, and of the way
// to a held folder, on a table of entries that stands for the system's
// lookups: Wine keeps no owners and makes no junctions, so whose link leads
// the way, where each kind of link leads and which rights and sharing each
// open asks for are shown here (the real lookups run under Wine on plain
// folders: reached_folder_test.cc, held_folder_test.cc).
#include "platform/windows/way.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/reached_folder.h"

namespace vi::platform::way {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kCloudTag = 0x9000001AL;  // a cloud-files placeholder: no name surrogate

enum class Type { Folder, File, Junction, Symlink, Cloud };

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr const char* kBob = "S-1-5-21-1-2-3-1002";
constexpr std::uint32_t kFull = 0x001F01FF, kModify = 0x001301BF, kReadExecute = 0x001200A9;

AccessRule allow(std::string sid, std::uint32_t mask, bool inherit_only = false) {
  return AccessRule{true, inherit_only, mask, std::move(sid)};
}

// What an administrator's folder usually has: the system's accounts in full,
// the users reading.
AccessRules admins_own() {
  return {kAdmins, std::vector{allow(kSystem, kFull), allow(kAdmins, kFull), allow(kUsers, kReadExecute)}};
}

struct Entry {
  Entry(Type t = Type::Folder, std::wstring to = {}, bool rel = false, bool other = false, bool moved = false)
      : type(t), target(std::move(to)), relative(rel), foreign(other), cloud_moved(moved) {}
  Type type;
  std::wstring target;  // links: the reparse data's path
  bool relative;        // a symbolic link's relative target
  bool foreign;         // another account owns it
  bool cloud_moved;     // a cloud entry that leads to another file
  // Its owner and rules; none: admins_own(), or Bob's when `foreign`; an
  // error when `unreadable`.
  std::optional<AccessRules> rules;
  bool unreadable = false;

  Entry&& with(AccessRules r) && {
    rules = std::move(r);
    return std::move(*this);
  }
};

// The entries by their paths: "C:", "C:\lab", "\\srv\share\x", "\\?\Volume{1}".
class FakeLookups final : public Lookups {
 public:
  struct Open {
    std::wstring path;
    Request request;
    friend bool operator==(const Open&, const Open&) = default;
  };

  explicit FakeLookups(std::map<std::wstring, Entry> table) : table_(std::move(table)) {
    std::uint64_t next = 1;
    for (const auto& [path, entry] : table_) ids_[path] = next++;
  }

  Result<NodePtr> open_root(const std::wstring& root, const Request& request) override {
    std::wstring path = root.substr(0, root.size() - 1);
    // \\.\C: and \\?\C: are the drive C:, \\?\UNC\srv\share the share.
    if (path.size() == 6 && (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\")) && path[5] == L':') {
      path = path.substr(4);
    } else if (path.starts_with(L"\\\\?\\UNC\\") || path.starts_with(L"\\\\.\\UNC\\")) {
      path = L"\\\\" + path.substr(8);
    }
    opens.push_back({root, request});
    if (!table_.contains(path)) return fail(os_error(ERROR_PATH_NOT_FOUND));
    return NodePtr(std::make_unique<FakeNode>(path, request.access, true));
  }

  Result<NodePtr> open(const Node& at, std::wstring_view name, const Request& request) override {
    const FakeNode& from = static_cast<const FakeNode&>(at);
    const std::wstring path = name.empty() ? from.path : from.path + L"\\" + std::wstring(name);
    opens.push_back({path, request});
    auto it = table_.find(path);
    if (it == table_.end()) return fail(os_error(ERROR_FILE_NOT_FOUND));
    const bool folder = it->second.type != Type::File;
    if (request.shape == Shape::Folder && !folder) return fail(os_error(ERROR_PATH_NOT_FOUND));
    if (request.shape == Shape::File && folder) return fail(not_regular_file());
    return NodePtr(std::make_unique<FakeNode>(path, request.access, request.reparse_point_itself));
  }

  Result<Kind> kind(const Node& node) override {
    const FakeNode& n = static_cast<const FakeNode&>(node);
    const Entry& e = table_.at(n.path);
    switch (e.type) {
      case Type::Folder:
        return Kind{FILE_ATTRIBUTE_DIRECTORY, 0};
      case Type::File:
        return Kind{FILE_ATTRIBUTE_ARCHIVE, 0};
      case Type::Junction:
        return Kind{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT};
      case Type::Symlink:
        return Kind{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK};
      case Type::Cloud:
        if (!n.itself) return Kind{FILE_ATTRIBUTE_DIRECTORY, 0};
        return Kind{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kCloudTag};
    }
    return Kind{};
  }

  std::optional<FileId> id(const Node& node) override {
    const FakeNode& n = static_cast<const FakeNode&>(node);
    const std::uint64_t id = ids_.at(n.path);
    if (!n.itself && table_.at(n.path).cloud_moved) return FileId{1, id + 1000};
    return FileId{1, id};
  }

  Result<AccessRules> rules(const Node& node) override {
    const FakeNode& n = static_cast<const FakeNode&>(node);
    EXPECT_EQ(n.access & READ_CONTROL, static_cast<ACCESS_MASK>(READ_CONTROL)) << "the rules of " << path_to_text(n.path);
    const Entry& e = table_.at(n.path);
    if (e.unreadable) return fail(os_error(ERROR_ACCESS_DENIED));
    if (e.rules) return *e.rules;
    AccessRules rules = admins_own();
    if (e.foreign) rules.owner = kBob;
    return rules;
  }

  Result<LinkTarget> target(const Node& node) override {
    const Entry& e = table_.at(static_cast<const FakeNode&>(node).path);
    return LinkTarget{e.target, e.relative};
  }

  FileId id_of(const std::wstring& path) const { return FileId{1, ids_.at(path)}; }

  std::vector<Open> opens;

 private:
  struct FakeNode final : Node {
    FakeNode(std::wstring p, ACCESS_MASK a, bool i) : path(std::move(p)), access(a), itself(i) {}
    std::wstring path;
    ACCESS_MASK access;
    bool itself;
  };

  std::map<std::wstring, Entry> table_;
  std::map<std::wstring, std::uint64_t> ids_;
};

// The rules of a system drive's root: every signed-in user may make
// folders in it, and gets modify rights on what it makes (handed down only).
AccessRules drive_root() {
  return {kSystem, std::vector{allow(kSystem, kFull), allow(kAdmins, kFull), allow(kUsers, kReadExecute),
                               allow(kAuthenticatedUsers, 0x00000004), allow(kAuthenticatedUsers, kModify, true)}};
}

// The rules of C:\ProgramData: users may add files and folders, and write
// attributes (a rule for folders, applied to it too).
AccessRules program_data() {
  return {kSystem, std::vector{allow(kSystem, kFull), allow(kAdmins, kFull), allow(kUsers, kReadExecute),
                               allow(kUsers, 0x00000116), allow("S-1-3-0", kFull, true)}};
}

// A lab PC: C:\lab\drop is the watch folder, in a folder that a user owns.
std::map<std::wstring, Entry> lab(std::map<std::wstring, Entry> more = {}) {
  std::map<std::wstring, Entry> table = {
      {L"C:", Entry().with(drive_root())},
      {L"C:\\ProgramData", Entry().with(program_data())},
      {L"C:\\lab", {}},
      {L"C:\\srv", {}},
      {L"C:\\srv\\x", {}},
      {L"C:\\srv\\x\\run1", {}},
      {L"C:\\srv\\x\\run1\\a.csv", {Type::File}},
      {L"C:\\agent", {}},
      {L"\\\\srv\\share", {}},
      {L"\\\\srv\\share\\x", {}},
      {L"\\\\?\\Volume{1}", {}},
      {L"\\\\?\\Volume{1}\\x", {}},
  };
  for (auto& [path, entry] : more) table[path] = entry;
  return table;
}

const TrustedAccounts kTrusted{{"S-1-5-18", "S-1-5-32-544"}};

Result<Reached> reach_in(FakeLookups& fake, const std::wstring& path) {
  return reach(fake, fs::path(path), fs::path(path), kTrusted);
}

TEST(WayWindows, WhereEachKindOfLinkLeads) {
  struct Case {
    const char* what;
    std::map<std::wstring, Entry> more;
    std::wstring folder;
    std::wstring reached;  // the folder it leads to
  };
  const Case cases[] = {
      {"a plain folder", {{L"C:\\lab\\drop", {}}}, L"C:\\lab\\drop", L"C:\\lab\\drop"},
      {"the device form of a drive", {{L"C:\\lab\\drop", {}}}, L"\\\\.\\C:\\lab\\drop", L"C:\\lab\\drop"},
      {"the verbatim form", {{L"C:\\lab\\drop", {}}}, L"\\\\?\\C:\\lab\\drop", L"C:\\lab\\drop"},
      {"a junction that the administrators made",
       {{L"C:\\lab\\drop", {Type::Junction, L"\\??\\C:\\srv\\x"}}},
       L"C:\\lab\\drop",
       L"C:\\srv\\x"},
      {"a relative symbolic link", {{L"C:\\lab\\drop", {Type::Symlink, L"..\\srv\\x", true}}}, L"C:\\lab\\drop",
       L"C:\\srv\\x"},
      {"a symbolic link relative to the root", {{L"C:\\lab\\drop", {Type::Symlink, L"\\srv\\x", true}}},
       L"C:\\lab\\drop\\run1", L"C:\\srv\\x\\run1"},
      {"a link to a share", {{L"C:\\lab\\drop", {Type::Symlink, L"\\??\\UNC\\srv\\share\\x"}}}, L"C:\\lab\\drop",
       L"\\\\srv\\share\\x"},
      {"a volume mounted in a folder", {{L"C:\\lab\\vol", {Type::Junction, L"\\??\\Volume{1}\\"}}},
       L"C:\\lab\\vol\\x", L"\\\\?\\Volume{1}\\x"},
      {"a link on a share", {{L"\\\\srv\\share\\link", {Type::Symlink, L"x", true}}}, L"\\\\srv\\share\\link",
       L"\\\\srv\\share\\x"},
      {"a folder kept in the cloud", {{L"C:\\lab\\drop", {Type::Cloud}}}, L"C:\\lab\\drop", L"C:\\lab\\drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLookups fake(lab(c.more));
    auto reached = reach_in(fake, c.folder);
    ASSERT_TRUE(reached) << reached.error().message();
    EXPECT_EQ(reached->id, fake.id_of(c.reached));
    ASSERT_FALSE(reached->way.empty());
    EXPECT_EQ(reached->way.back(), fake.id_of(c.reached));
  }
}

// The case: whoever owns the folder around the watch folder puts a
// link of his own there (in its place, or in the place of a folder on its
// way), to what only the agent's account may read.
TEST(WayWindows, ALinkOfAnotherAccountIsNotFollowed) {
  struct Case {
    const char* what;
    std::map<std::wstring, Entry> more;
    std::wstring folder;
    std::wstring link;
  };
  const Case cases[] = {
      {"a junction in the watch folder's place", {{L"C:\\lab\\drop", {Type::Junction, L"\\??\\C:\\agent", false, true}}},
       L"C:\\lab\\drop", L"C:\\lab\\drop"},
      {"a symbolic link on the way",
       {{L"C:\\lab\\drop", {Type::Symlink, L"\\??\\C:\\agent", false, true}}, {L"C:\\agent\\x", {}}},
       L"C:\\lab\\drop\\x", L"C:\\lab\\drop"},
      {"a mount point", {{L"C:\\lab\\drop", {Type::Junction, L"\\??\\Volume{1}\\", false, true}}}, L"C:\\lab\\drop",
       L"C:\\lab\\drop"},
      {"behind a link that the administrators made",
       {{L"C:\\lab\\drop", {Type::Junction, L"\\??\\C:\\srv\\x"}},
        {L"C:\\srv\\x\\in", {Type::Junction, L"\\??\\C:\\agent", false, true}}},
       L"C:\\lab\\drop\\in", L"C:\\srv\\x\\in"},
      {"on a share", {{L"\\\\srv\\share\\drop", {Type::Symlink, L"\\??\\C:\\agent", false, true}}},
       L"\\\\srv\\share\\drop", L"\\\\srv\\share\\drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLookups fake(lab(c.more));
    auto reached = reach_in(fake, c.folder);
    ASSERT_FALSE(reached);
    const LinkOfAnother* refused = link_of_another(reached.error());
    ASSERT_NE(refused, nullptr) << reached.error().message();
    EXPECT_EQ(refused->link, fs::path(c.link));
    EXPECT_EQ(reached.error().message(), path_to_text(fs::path(c.folder)) + " is reached through " +
                                             path_to_text(fs::path(c.link)) + ", a link that another account owns");
  }
}

// On NTFS whoever may write a link may point it elsewhere, whatever its
// owner: an administrator's junction made directly in C:\ or in
// C:\ProgramData inherits rules that let every user do so, and one in a
// folder whose entries users may delete can be replaced by theirs.
TEST(WayWindows, ALinkThatAnotherAccountMayChangeIsNotFollowed) {
  auto junction = [&] { return Entry(Type::Junction, L"\\??\\C:\\srv\\x"); };
  auto admins_with = [](std::vector<AccessRule> more) {
    AccessRules rules = admins_own();
    for (AccessRule& rule : more) rules.rules->push_back(std::move(rule));
    return rules;
  };
  struct Case {
    const char* what;
    std::map<std::wstring, Entry> more;
    std::wstring folder;
    std::wstring link;  // empty: followed to C:\srv\x
    const char* words = "a link that another account may change";
  };
  Entry unreadable = junction();
  unreadable.unreadable = true;
  Entry in_unreadable_folder;
  in_unreadable_folder.unreadable = true;
  const Case cases[] = {
      {"an administrator's junction in C:\\, inheriting modify for signed-in users",
       {{L"C:\\Data", junction().with(admins_with({allow(kAuthenticatedUsers, kModify)}))}}, L"C:\\Data",
       L"C:\\Data"},
      {"an administrator's junction in C:\\ProgramData, users writing data and attributes",
       {{L"C:\\ProgramData\\Data", junction().with(admins_with({allow(kUsers, 0x00000102)}))}},
       L"C:\\ProgramData\\Data\\run1", L"C:\\ProgramData\\Data"},
      {"users may only write its attributes (enough to set its target)",
       {{L"C:\\lab\\drop", junction().with(admins_with({allow(kUsers, 0x00000100)}))}}, L"C:\\lab\\drop",
       L"C:\\lab\\drop"},
      {"users may delete it", {{L"C:\\lab\\drop", junction().with(admins_with({allow(kUsers, 0x00010000)}))}},
       L"C:\\lab\\drop", L"C:\\lab\\drop"},
      {"users may change its rules (generic write counts too)",
       {{L"C:\\lab\\drop", junction().with(admins_with({allow(kBob, 0x00040000), allow(kUsers, 0x40000000)}))}},
       L"C:\\lab\\drop", L"C:\\lab\\drop"},
      {"a clean link in a folder whose entries users may delete",
       {{L"C:\\lab", Entry().with(admins_with({allow(kUsers, 0x00000040)}))}, {L"C:\\lab\\drop", junction()}},
       L"C:\\lab\\drop", L"C:\\lab\\drop"},
      {"a clean link in a folder that a user owns",
       {{L"C:\\lab", Entry(Type::Folder, {}, false, true)}, {L"C:\\lab\\drop", junction()}}, L"C:\\lab\\drop",
       L"C:\\lab\\drop"},
      {"a clean link in a folder whose rules cannot be read",
       {{L"C:\\lab", in_unreadable_folder}, {L"C:\\lab\\drop", junction()}}, L"C:\\lab\\drop",
       L"C:\\lab\\drop"},
      {"a link whose rules cannot be read", {{L"C:\\lab\\drop", unreadable}}, L"C:\\lab\\drop",
       L"C:\\lab\\drop", "a link that another account owns"},
      {"a clean junction in C:\\", {{L"C:\\Data", junction()}}, L"C:\\Data", L""},
      {"a clean junction in C:\\ProgramData (users may add entries, not replace them)",
       {{L"C:\\ProgramData\\Data", junction()}}, L"C:\\ProgramData\\Data", L""},
      {"users may only read it and add folders to the folder",
       {{L"C:\\lab", Entry().with(admins_with({allow(kUsers, 0x00000004)}))},
        {L"C:\\lab\\drop", junction().with(admins_with({allow(kUsers, kReadExecute)}))}},
       L"C:\\lab\\drop", L""},
      {"modify rights only handed down, a deny rule, CREATOR OWNER",
       {{L"C:\\lab\\drop", junction().with(admins_with({allow(kUsers, kModify, true), {false, false, kFull, kBob},
                                                             allow("S-1-3-0", kFull)}))}},
       L"C:\\lab\\drop", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLookups fake(lab(c.more));
    auto reached = reach_in(fake, c.folder);
    if (c.link.empty()) {
      ASSERT_TRUE(reached) << reached.error().message();
      EXPECT_EQ(reached->id, fake.id_of(L"C:\\srv\\x"));
      continue;
    }
    ASSERT_FALSE(reached);
    const LinkOfAnother* refused = link_of_another(reached.error());
    ASSERT_NE(refused, nullptr) << reached.error().message();
    EXPECT_EQ(refused->link, fs::path(c.link));
    EXPECT_EQ(reached.error().message(), path_to_text(fs::path(c.folder)) + " is reached through " +
                                             path_to_text(fs::path(c.link)) + ", " + c.words);
  }
}

TEST(WayWindows, WhatIsNotAWayToAFolder) {
  struct Case {
    const char* what;
    std::map<std::wstring, Entry> more;
    std::wstring folder;
    int code;  // 0: NotBelowFolder
  };
  const Case cases[] = {
      {"a missing folder", {}, L"C:\\lab\\missing\\x", ERROR_FILE_NOT_FOUND},
      {"a file on the way", {{L"C:\\lab\\drop", {Type::File}}}, L"C:\\lab\\drop", ERROR_DIRECTORY},
      {"a loop of links",
       {{L"C:\\lab\\a", {Type::Junction, L"\\??\\C:\\lab\\b"}}, {L"C:\\lab\\b", {Type::Junction, L"\\??\\C:\\lab\\a"}}},
       L"C:\\lab\\a",
       ERROR_CANT_RESOLVE_FILENAME},
      {"a cloud folder that leads elsewhere", {{L"C:\\lab\\drop", {Type::Cloud, L"", false, false, true}}},
       L"C:\\lab\\drop", 0},
      {"a relative path", {}, L"lab\\drop", ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLookups fake(lab(c.more));
    auto reached = reach(fake, fs::path(c.folder), fs::path(c.folder), kTrusted);
    ASSERT_FALSE(reached);
    if (c.code == 0) {
      EXPECT_TRUE(is_not_below_folder(reached.error())) << reached.error().message();
    } else {
      EXPECT_EQ(reached.error().os_code(), c.code) << reached.error().message();
    }
  }
}

// Every right asked for is checked against the entry's rules: a folder that
// the agent's account may read but not traverse (R without X) stays readable
// as long as no open asks for more than it needs.
TEST(WayWindows, EachOpenAsksOnlyForTheRightsItNeeds) {
  FakeLookups fake(lab({{L"C:\\lab\\drop", {Type::Junction, L"\\??\\C:\\srv\\x"}}}));
  auto reached = reach_in(fake, L"C:\\lab\\drop");
  ASSERT_TRUE(reached) << reached.error().message();
  using Open = FakeLookups::Open;
  constexpr ACCESS_MASK pass = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr ACCESS_MASK rules = FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL;
  constexpr ACCESS_MASK list = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr ACCESS_MASK read = GENERIC_READ | SYNCHRONIZE;
  EXPECT_EQ(fake.opens, (std::vector<Open>{
                            {L"C:\\", {pass, Shape::Folder, false}},
                            {L"C:\\lab", {pass, Shape::Any, true}},
                            {L"C:\\lab\\drop", {pass, Shape::Any, true}},
                            {L"C:\\lab\\drop", {rules, Shape::Any, true}},  // its rules and target
                            {L"C:\\lab", {rules, Shape::Any, true}},        // the rules of its folder
                            {L"\\\\?\\C:\\", {pass, Shape::Folder, false}},
                            {L"C:\\srv", {pass, Shape::Any, true}},
                            {L"C:\\srv\\x", {pass, Shape::Any, true}},
                            {L"C:\\srv\\x", {list, Shape::Folder, true}},  // the folder listed
                        }));

  fake.opens.clear();
  auto file = open_below(fake, *reached->folder, L"run1\\a.csv");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(fake.opens, (std::vector<Open>{
                            {L"C:\\srv\\x\\run1", {pass, Shape::Folder, true}},
                            {L"C:\\srv\\x\\run1\\a.csv", {read, Shape::File, true}},
                        }));
}

TEST(WayWindows, BelowTheFolderNoLinkIsFollowed) {
  FakeLookups fake(lab({{L"C:\\srv\\x\\run2", {Type::Junction, L"\\??\\C:\\agent"}},
                        {L"C:\\srv\\x\\cloud", {Type::Cloud}},
                        {L"C:\\srv\\x\\cloud\\b.csv", {Type::File}}}));
  auto reached = reach_in(fake, L"C:\\srv\\x");
  ASSERT_TRUE(reached) << reached.error().message();
  auto junction = open_below(fake, *reached->folder, L"run2\\a.csv");
  ASSERT_FALSE(junction);
  EXPECT_TRUE(is_not_below_folder(junction.error()));
  EXPECT_TRUE(open_below(fake, *reached->folder, L"cloud/b.csv")) << "a cloud folder is its folder";
  for (const wchar_t* rel : {L"run1\\..\\run1\\a.csv", L"run1\\\\a.csv", L"run1\\a.csv:stream"}) {
    auto odd = open_below(fake, *reached->folder, rel);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), kNotAPlainName);
  }
}

// The way to a folder that the install hands to another account: no reparse
// point is passed, not even one that an administrator made or one that the
// watch walk takes for its folder, and the names not there are to be made.
TEST(WayWindows, TheWayToAHeldFolderPassesNoReparsePoint) {
  using Why = Stop::Why;
  struct Case {
    const char* what;
    std::map<std::wstring, Entry> more;
    std::wstring folder;
    std::optional<Why> why;  // none: walked
    std::wstring at;         // where it stopped, or the last folder walked
    std::vector<std::wstring> missing = {};
  };
  const Case cases[] = {
      {"a plain folder", {{L"C:\\lab\\drop", {}}}, L"C:\\lab\\drop", std::nullopt, L"C:\\lab\\drop"},
      {"a folder still to be made", {}, L"C:\\lab\\new\\x", std::nullopt, L"C:\\lab", {L"new", L"x"}},
      {"a junction that the administrators made",
       {{L"C:\\lab\\drop", {Type::Junction, L"\\??\\C:\\srv\\x"}}},
       L"C:\\lab\\drop",
       Why::ReparsePoint,
       L"C:\\lab\\drop"},
      {"a symbolic link on the way",
       {{L"C:\\lab\\drop", {Type::Symlink, L"..\\srv", true}}},
       L"C:\\lab\\drop\\x",
       Why::ReparsePoint,
       L"C:\\lab\\drop"},
      {"a mount point, the folder still to be made below it",
       {{L"C:\\lab\\vol", {Type::Junction, L"\\??\\Volume{1}\\"}}},
       L"C:\\lab\\vol\\new",
       Why::ReparsePoint,
       L"C:\\lab\\vol"},
      {"a folder kept in the cloud",
       {{L"C:\\lab\\drop", {Type::Cloud}}},
       L"C:\\lab\\drop",
       Why::ReparsePoint,
       L"C:\\lab\\drop"},
      {"a link on a share, in the verbatim form",
       {{L"\\\\srv\\share\\link", {Type::Symlink, L"x", true}}},
       L"\\\\?\\UNC\\srv\\share\\link",
       Why::ReparsePoint,
       L"\\\\?\\UNC\\srv\\share\\link"},
      {"a file on the way",
       {{L"C:\\lab\\drop", {Type::File}}},
       L"C:\\lab\\drop\\x",
       Why::FileOnTheWay,
       L"C:\\lab\\drop"},
      {"a file where the folder is",
       {{L"C:\\lab\\drop", {Type::File}}},
       L"C:\\lab\\drop",
       Why::FileIsTheFolder,
       L"C:\\lab\\drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLookups fake(lab(c.more));
    auto start = start_of(c.folder);
    ASSERT_TRUE(start);
    auto way = walk(fake, std::move(*start), kHoldWay);
    if (c.why) {
      ASSERT_FALSE(way);
      EXPECT_EQ(way.error().why, *c.why);
      EXPECT_EQ(way.error().at, fs::path(c.at));
      continue;
    }
    ASSERT_TRUE(way) << way.error().error.message();
    EXPECT_EQ(way->paths.back(), fs::path(c.at));
    EXPECT_EQ(way->folders.size(), way->paths.size());
    EXPECT_EQ(way->missing, c.missing);
  }
}

// In the verbatim form the system sends the names to the file system as
// they are: a "." or ".." there is a name that the file system is asked for
// (NTFS refuses it), never a step back up the way; so is one in a link's
// target, an NT path. In the target of a relative link ".." is a step up.
TEST(WayWindows, DotsOfTheVerbatimFormAreNames) {
  const WalkRules watch{kPassRights, kShareAll, &kTrusted};
  struct Case {
    const char* what;
    std::map<std::wstring, Entry> more;
    std::wstring folder;
    const WalkRules& rules;
    std::wstring at;  // the last folder walked
    std::vector<std::wstring> missing;
    std::wstring asked = {};  // a name that the lookups were asked for as written
  };
  const Case cases[] = {
      {"\"..\" on the way to a held folder", {}, L"\\\\?\\C:\\lab\\..\\srv\\x", kHoldWay,
       L"\\\\?\\C:\\lab", {L"..", L"srv", L"x"}, L"C:\\lab\\.."},
      {"\".\" on the way to a held folder", {{L"C:\\lab\\drop", {}}}, L"\\\\?\\C:\\lab\\.\\drop", kHoldWay,
       L"\\\\?\\C:\\lab", {L".", L"drop"}, L"C:\\lab\\."},
      {"\"..\" on the way to a watched folder", {}, L"\\\\?\\C:\\srv\\x\\..\\x", watch,
       L"\\\\?\\C:\\srv\\x", {L"..", L"x"}, L"C:\\srv\\x\\.."},
      {"\"..\" in a junction's target",
       {{L"C:\\lab\\drop", {Type::Junction, L"\\??\\C:\\srv\\x\\..\\..\\agent"}}}, L"C:\\lab\\drop", watch,
       L"\\\\?\\C:\\srv\\x", {L"..", L"..", L"agent"}, L"C:\\srv\\x\\.."},
      {"a relative link's \"..\", reached by the verbatim form",
       {{L"C:\\lab\\drop", {Type::Symlink, L"..\\srv\\x", true}}}, L"\\\\?\\C:\\lab\\drop", watch,
       L"\\\\?\\C:\\srv\\x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLookups fake(lab(c.more));
    auto start = start_of(c.folder);
    ASSERT_TRUE(start);
    auto way = walk(fake, std::move(*start), c.rules);
    ASSERT_TRUE(way) << way.error().error.message();
    EXPECT_EQ(way->paths.back(), fs::path(c.at));
    EXPECT_EQ(way->missing, c.missing);
    if (!c.asked.empty()) {
      const bool asked = std::any_of(fake.opens.begin(), fake.opens.end(),
                                     [&](const FakeLookups::Open& open) { return open.path == c.asked; });
      EXPECT_TRUE(asked) << path_to_text(fs::path(c.asked));
    }
  }
}

// Each folder on the way is held as it is opened, shared for reading and
// writing but not for deletion: none can be renamed away while the walk goes
// on below it.
TEST(WayWindows, EachFolderOnTheWayToAHeldFolderIsHeld) {
  FakeLookups fake(lab({{L"C:\\lab\\drop", {}}}));
  auto start = start_of(L"C:\\lab\\drop");
  ASSERT_TRUE(start);
  auto way = walk(fake, std::move(*start), kHoldWay);
  ASSERT_TRUE(way) << way.error().error.message();
  using Open = FakeLookups::Open;
  constexpr ACCESS_MASK hold = FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  constexpr DWORD held = FILE_SHARE_READ | FILE_SHARE_WRITE;
  EXPECT_EQ(fake.opens, (std::vector<Open>{
                            {L"C:\\", {hold, Shape::Folder, true, held}},
                            {L"C:\\lab", {hold, Shape::Any, true, held}},
                            {L"C:\\lab\\drop", {hold, Shape::Any, true, held}},
                        }));
}

// The install takes a drive or a share alone (Start::drive_or_share): the
// device form of a drive (\\.\C:\) is kept apart from C:\ by the keys that
// keep the agent out of its data folder, and a volume has no drive's name.
TEST(WayStart, TheRootOfEachFormOfPath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* root;
    std::vector<std::wstring> names;
    bool drive_or_share;
  };
  const Case cases[] = {
      {L"C:\\lab\\drop", L"C:\\", {L"lab", L"drop"}, true},
      {L"c:/lab/drop", L"C:\\", {L"lab", L"drop"}, true},
      {L"\\\\?\\C:\\lab\\drop.", L"\\\\?\\C:\\", {L"lab", L"drop."}, true},
      {L"\\\\.\\c:\\lab", L"\\\\.\\C:\\", {L"lab"}, false},
      {L"\\\\srv\\share\\x", L"\\\\srv\\share\\", {L"x"}, true},
      {L"\\\\?\\UNC\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share\\", {L"x"}, true},
      {L"\\\\.\\UNC\\srv\\share\\x", L"\\\\.\\UNC\\srv\\share\\", {L"x"}, false},
      {L"\\\\?\\Volume{1}\\x", L"\\\\?\\Volume{1}\\", {L"x"}, false},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\x",
       L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\",
       {L"x"},
       false},
  };
  for (const Case& c : cases) {
    auto start = start_of(c.path);
    ASSERT_TRUE(start) << path_to_text(fs::path(c.path));
    EXPECT_EQ(start->root, c.root);
    EXPECT_EQ(std::vector<std::wstring>(start->names.begin(), start->names.end()), c.names);
    EXPECT_EQ(start->drive_or_share, c.drive_or_share) << path_to_text(fs::path(c.path));
  }
  EXPECT_FALSE(start_of(L"lab\\drop"));
  EXPECT_FALSE(start_of(L"C:lab"));
  auto target = start_of_target(L"\\??\\C:\\srv\\x");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->root, L"\\\\?\\C:\\");
  target = start_of_target(L"\\Device\\HarddiskVolume2\\x");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->root, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\");
}

}  // namespace
}  // namespace vi::platform::way
