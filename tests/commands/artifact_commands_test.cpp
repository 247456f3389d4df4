// The workspace browser over a real directory: the listing's order and
// fields, previews by kind and size, paths refused or escaping, links in and
// out of the workspace, FIFOs and devices, and removals that never follow a
// link out.
#include "commands/artifact_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/local_fixture.hpp"

namespace tarnwick::commands::test {
namespace {

// Adds to the local fixture a compact listing, a way to set times, and a directory beyond the
// workspace. Tests place links to that directory and then check that its files are neither shown
// nor removed.
class Artifacts : public LocalCommands {
 protected:
  // path, is_dir and size of every listed entry, one line each.
  std::string listing() {
    // A failed call is returned as text, so a comparison with the expected listing fails and shows
    // the reason. Directories end in "/"; links do not, even when they point at a directory.
    Answer answer = call("list_artifacts");
    if (!answer) return "error " + answer.error().get<std::string>();
    std::string out;
    for (const Json& entry : reply_value(*answer)) {
      out +=
          entry.at("path").get<std::string>() + (entry.at("is_dir").get<bool>() ? "/" : "") + "\n";
    }
    return out;
  }
  void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    // Access and modification time are set alike. AT_SYMLINK_NOFOLLOW makes the call act on a link
    // itself if the path names one.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Only the path is set here; the directory comes into being when a test first puts a file below
  // it.
  fs::path outside = home / "outside";
};

TEST_F(Artifacts, ListingIsSortedByPathAndNeverFollowsALink) {
  EXPECT_EQ(outcome("list_artifacts"), "ok []");
  put(workspace / "b.txt", "bb");
  put(workspace / "a" / "z.png", "");
  put(workspace / "a-b", "");
  put(workspace / ".env", "K=V");
  put(outside / "secret" / "s.txt", "s");
  // Two directory links: one leads out of the workspace, the other back to its root. Descending
  // into the first would list s.txt, and into the second would never end.
  fs::create_directory_symlink(outside / "secret", workspace / "a" / "out");
  fs::create_directory_symlink(workspace, workspace / "a" / "loop");
  // The order is by the bytes of the whole path, not by directory: '-' (0x2D) sorts before '/'
  // (0x2F), so a-b comes between a and the entries inside a.
  EXPECT_EQ(listing(), ".env\na/\na-b\na/loop\na/out\na/z.png\nb.txt\n");

  // Nanoseconds are cut to milliseconds, not rounded: 123'999'999 gives 123, hence 1700000000123
  // below.
  set_mtime(workspace / "b.txt", 1'700'000'000, 123'999'999);
  // One day before the epoch. Such a time is listed as null, not as a negative number.
  set_mtime(workspace / "a-b", -86'400, 0);
  const Json entries = reply_value(*call("list_artifacts"));
  // Gives one entry's JSON text by its path. An entry that is not listed yields "absent", which
  // matches none of the expected texts.
  const auto entry = [&](std::string_view path) {
    for (const Json& e : entries)
      if (e.at("path") == path) return json::write(e);
    return std::string("absent");
  };
  EXPECT_EQ(entry("b.txt"),
            "{\"path\":\"b.txt\",\"name\":\"b.txt\",\"is_dir\":false,\"size\":2,\"modified_ms\":"
            "1700000000123}");
  EXPECT_EQ(entry("a-b"),
            "{\"path\":\"a-b\",\"name\":\"a-b\",\"is_dir\":false,\"size\":0,\"modified_ms\":null}");
  const Json z = json::read_value(entry("a/z.png")).value();
  EXPECT_EQ(z.at("name"), "z.png");
  // A link's size is the length of its target path, which shows that the link itself was measured
  // and not the directory behind it.
  EXPECT_EQ(json::read_value(entry("a/out")).value().at("size"),
            static_cast<std::uint64_t>((outside / "secret").string().size()));

  // A workspace that is gone is an error, unlike the empty one above, which lists as [].
  fs::remove_all(workspace);
  EXPECT_TRUE(error_of("list_artifacts").ends_with("No such file or directory (os error 2)"));
}

TEST_F(Artifacts, ReadAnswersByKindAndRefusesWhatIsNotPlainlyInside) {
  put(workspace / "a" / "b.txt", "hello");
  // The extension is matched without regard to case. The three bytes split into the 6-bit values
  // 63, 61, 35 and 63, which base64 writes as "/9j/".
  put(workspace / "photo.JPG", "\xFF\xD8\xFF");
  // No extension, so the content decides: valid UTF-8 is text. The size counts bytes, 11 for
  // "plain text " and 2 for the accented letter.
  put(workspace / "notes", "plain text \xC3\xA9");
  put(workspace / "blob.bin", "\xFF\xFE");
  // The last two bytes begin a three-byte UTF-8 sequence that is cut short, so the content is not
  // text. The media type still comes from the name.
  put(workspace / "doc.pdf", "%PDF-1.7 \xE2\x80");
  // Even with no bytes the extension decides: an empty .png is an image with empty base64, and an
  // empty .txt is text.
  put(workspace / "empty.png", "");
  put(workspace / "empty.txt", "");
  put(workspace / "shot.svg", "<svg/>");
  put(home / "data" / "workspace2" / "f.txt", "sibling");
  put(outside / "o.txt", "outside");
  // The link is named .png but its target is .txt, so taking the type from the link's name would
  // wrongly answer an image.
  fs::create_symlink(workspace / "a" / "b.txt", workspace / "inner-link.png");
  fs::create_symlink(outside / "o.txt", workspace / "outer-link");
  // workspace2 begins with the same characters as workspace, so a check that compares path texts
  // without regard to component boundaries would take the target as inside.
  fs::create_symlink("../workspace2/f.txt", workspace / "sibling-link");
  fs::create_symlink(workspace, workspace / "self");
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a read that opened
  // it that way would hang the test.
  ASSERT_EQ(::mkfifo((workspace / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string answer;
  };
  // Some paths are refused by their text alone: "a/../a/b.txt" would lead to an existing file
  // inside, yet any ".." is invalid. A "." in the middle, a doubled slash and a trailing slash are
  // accepted, but a leading "./" is not.
  const std::vector<Case> cases{
      {"a/b.txt",
       "ok {\"kind\":\"text\",\"text\":\"hello\",\"base64\":null,\"mime_type\":null,\"size\":5}"},
      {"a/./b.txt",
       "ok {\"kind\":\"text\",\"text\":\"hello\",\"base64\":null,\"mime_type\":null,\"size\":5}"},
      {"a//b.txt/",
       "ok {\"kind\":\"text\",\"text\":\"hello\",\"base64\":null,\"mime_type\":null,\"size\":5}"},
      {"photo.JPG",
       "ok "
       "{\"kind\":\"image\",\"text\":null,\"base64\":\"/9j/\",\"mime_type\":\"image/"
       "jpeg\",\"size\":3}"},
      {"notes",
       "ok {\"kind\":\"text\",\"text\":\"plain text "
       "\xC3\xA9\",\"base64\":null,\"mime_type\":null,\"size\":13}"},
      {"blob.bin",
       "ok {\"kind\":\"binary\",\"text\":null,\"base64\":null,\"mime_type\":null,\"size\":2}"},
      {"doc.pdf",
       "ok "
       "{\"kind\":\"binary\",\"text\":null,\"base64\":null,\"mime_type\":\"application/"
       "pdf\",\"size\":11}"},
      {"empty.png",
       "ok "
       "{\"kind\":\"image\",\"text\":null,\"base64\":\"\",\"mime_type\":\"image/png\",\"size\":0}"},
      {"empty.txt",
       "ok {\"kind\":\"text\",\"text\":\"\",\"base64\":null,\"mime_type\":null,\"size\":0}"},
      {"shot.svg",
       "ok "
       "{\"kind\":\"image\",\"text\":null,\"base64\":\"PHN2Zy8+\",\"mime_type\":\"image/"
       "svg+xml\",\"size\":6}"},
      // A link inside is followed; the media type is the target's.
      {"inner-link.png",
       "ok {\"kind\":\"text\",\"text\":\"hello\",\"base64\":null,\"mime_type\":null,\"size\":5}"},
      {"", "error \"path must not be empty\""},
      {"../x", "error \"invalid artifact path '../x'\""},
      {"/etc/hosts", "error \"invalid artifact path '/etc/hosts'\""},
      {"./a", "error \"invalid artifact path './a'\""},
      {"a/../a/b.txt", "error \"invalid artifact path 'a/../a/b.txt'\""},
      {"outer-link", "error \"path 'outer-link' escapes the workspace\""},
      {"sibling-link", "error \"path 'sibling-link' escapes the workspace\""},
      {"a", "error \"'a' is a directory\""},
      {"self", "error \"'self' is a directory\""},
      {"fifo", "error \"'fifo' is not a regular file\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome("read_artifact", {{"path", c.path}}), c.answer) << c.path;
  // Only the end of the text is compared, which leaves the part before the system's message open.
  EXPECT_TRUE(error_of("read_artifact", {{"path", "missing.txt"}})
                  .ends_with("No such file or directory (os error 2)"));
  EXPECT_EQ(error_of("read_artifact", {{"path", 5}}),
            "invalid args `path` for command `read_artifact`: invalid type: integer `5`, expected "
            "a string");

  // A socket and, where this process may make one, a device are refused too.
  const fs::path socket_path = workspace / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Naming one member sets the rest to zero. The copy below writes at most one byte less than the
  // array holds and adds no terminator, so the zeros already there end the path.
  sockaddr_un address{.sun_family = AF_UNIX};
  socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  // Binding creates the socket's entry in the workspace, which is what the next call is asked to
  // read.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(error_of("read_artifact", {{"path", "sock"}}), "'sock' is not a regular file");
  ::close(sock);
  // Making a device needs privileges, so where mknod fails the check is skipped. The numbers 1 and
  // 5 are those of Linux's /dev/zero, which never reaches an end when read.
  if (::mknod((workspace / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
    EXPECT_EQ(error_of("read_artifact", {{"path", "zero"}}), "'zero' is not a regular file");
  }
}

TEST_F(Artifacts, EveryListedPathAddressesExactlyItsOwnEntry) {
  // Names that are not UTF-8 could only be listed as U+FFFD text, which is
  // the name of the valid file beside them: they are not listed at all.
  const std::string replacement = "bad\xEF\xBF\xBDname";
  // The valid name holds the real bytes of U+FFFD. The two names put next differ from it only in
  // one invalid byte, so all three would look the same once converted to text.
  put(workspace / replacement, "valid");
  put(workspace / "bad\xFFname", "ff");
  put(workspace / "bad\xFEname", "fe");
  put(workspace / "dir\xFF" / "inner.txt", "inner");
  // The directory with the invalid name is left out together with inner.txt, since the file's path
  // would contain the same bytes.
  EXPECT_EQ(listing(), replacement + "\n");
  // Deleting by the listed name has to hit the valid file alone; the two reads that follow show
  // that its neighbours kept their content.
  EXPECT_EQ(outcome("delete_artifact", {{"path", replacement}}), "ok null");
  EXPECT_EQ(read_file(workspace / "bad\xFFname"), "ff");
  EXPECT_EQ(read_file(workspace / "bad\xFEname"), "fe");

  // The system's calls end a path at a NUL: what follows it would be dropped.
  put(workspace / "a.txt", "a");
  put(workspace / "sub" / "f.txt", "f");
  for (const char* command : {"read_artifact", "delete_artifact"}) {
    // The lengths are given because a string built from the bare literal would stop at the NUL:
    // "a.txt", the NUL and "x" make 7 bytes.
    for (const std::string path :
         {std::string("a.txt\0x", 7), std::string("sub\0x", 5), std::string("\0", 1)})
      EXPECT_EQ(error_of(command, {{"path", path}}), "artifact path must not contain a NUL byte")
          << command;
  }
  // Had the path been cut at the NUL, the delete would have been given "sub" and "a.txt", both of
  // which exist.
  EXPECT_EQ(read_file(workspace / "sub" / "f.txt"), "f");
  EXPECT_EQ(read_file(workspace / "a.txt"), "a");
}

TEST_F(Artifacts, PreviewSizeLimitIsTenMebibytes) {
  // Ten times 1024 times 1024. The limit is inclusive: exactly this size is still previewed, and
  // one byte more is too_large.
  constexpr std::uint64_t kLimit = 10'485'760;
  for (const std::uint64_t size : {kLimit, kLimit + 1}) {
    const fs::path file = workspace / "big.log";
    put(file, "");
    fs::resize_file(file, size);  // zero bytes: valid UTF-8
    Answer answer = call("read_artifact", {{"path", "big.log"}});
    ASSERT_TRUE(answer.has_value());
    const Json read = reply_value(*answer);
    EXPECT_EQ(read.at("size"), size);
    EXPECT_EQ(read.at("kind"), size == kLimit ? "text" : "too_large");
    // At the limit the whole text must arrive, not a shortened one. Above it the text is null
    // while the size is still reported. get_ref avoids copying ten mebibytes just to measure them.
    if (size == kLimit) {
      EXPECT_EQ(read.at("text").get_ref<const std::string&>().size(), size);
    } else {
      EXPECT_TRUE(read.at("text").is_null());
    }
  }
}

TEST_F(Artifacts, DeletingRemovesTheEntryItselfNeverALinksTarget) {
  put(workspace / "dir" / "sub" / "f.txt", "f");
  put(workspace / "dir" / "g.txt", "g");
  put(workspace / "keep.txt", "keep");
  put(outside / "o.txt", "outside");
  put(outside / "tree" / "t.txt", "t");
  // Links are placed at two depths of the tree to be removed, one to a file and one to a
  // directory, so the recursive removal meets both kinds on its way down.
  fs::create_symlink(outside / "o.txt", workspace / "dir" / "to-file");
  fs::create_directory_symlink(outside / "tree", workspace / "dir" / "sub" / "to-tree");
  fs::create_symlink(outside / "o.txt", workspace / "out-link");
  // The most costly link to get wrong: resolving it before deleting would remove the whole
  // workspace.
  fs::create_directory_symlink(workspace, workspace / "self");
  fs::create_symlink(workspace / "keep.txt", workspace / "keep-link");
  fs::create_symlink(home / "nowhere", workspace / "dangling");
  fs::create_directory_symlink(outside, workspace / "out-dir");

  EXPECT_EQ(outcome("delete_artifact", {{"path", "dir"}}), "ok null");
  for (std::string path : {"out-link", "self", "keep-link", "dangling", "out-dir"})
    EXPECT_EQ(outcome("delete_artifact", {{"path", path}}), "ok null") << path;
  // Only the plain file is left, so every link went, the dangling one included, while the file
  // behind keep-link stayed.
  EXPECT_EQ(listing(), "keep.txt\n");
  EXPECT_EQ(read_file(outside / "o.txt"), "outside");
  EXPECT_EQ(read_file(outside / "tree" / "t.txt"), "t");
  EXPECT_EQ(read_file(workspace / "keep.txt"), "keep");

  // A link on the way must stay inside; the workspace itself is no entry.
  fs::create_directory_symlink(outside, workspace / "out-dir");
  // The last component is taken as it is, but the directories before it are resolved. So out-dir
  // itself could be deleted above, whereas a path through it is refused.
  EXPECT_EQ(error_of("delete_artifact", {{"path", "out-dir/o.txt"}}),
            "path 'out-dir/o.txt' escapes the workspace");
  EXPECT_EQ(error_of("delete_artifact", {{"path", "../outside"}}),
            "invalid artifact path '../outside'");
  // "." would name the workspace root, which the path rules reject before anything is removed.
  EXPECT_EQ(error_of("delete_artifact", {{"path", "."}}), "invalid artifact path '.'");
  EXPECT_TRUE(error_of("delete_artifact", {{"path", "gone"}})
                  .ends_with("No such file or directory (os error 2)"));
  // Checked after the refusals, to show that they came before any removal.
  EXPECT_TRUE(fs::exists(outside / "o.txt"));
  EXPECT_TRUE(fs::is_directory(workspace));
}

TEST_F(Artifacts, AnEntrySwappedForALinkAfterListingIsRemovedAsTheLink) {
  put(workspace / "report.txt", "r");
  put(workspace / "build" / "out.o", "o");
  put(outside / "precious.txt", "precious");
  put(outside / "tree" / "t.txt", "t");
  // Fixes the starting point: a file and a real directory, as a page would have seen them before
  // the swap.
  ASSERT_EQ(listing(), "build/\nbuild/out.o\nreport.txt\n");
  // Both listed names now lead outside while their text is unchanged. The file becomes a link to a
  // file and the directory a link to a directory.
  fs::remove(workspace / "report.txt");
  fs::create_symlink(outside / "precious.txt", workspace / "report.txt");
  fs::remove_all(workspace / "build");
  fs::create_directory_symlink(outside / "tree", workspace / "build");

  EXPECT_EQ(outcome("delete_artifact", {{"path", "report.txt"}}), "ok null");
  // build was listed as a directory, but what counts is what it is when deleted. Treating it as a
  // directory still would empty the tree behind the link.
  EXPECT_EQ(outcome("delete_artifact", {{"path", "build"}}), "ok null");
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(read_file(outside / "precious.txt"), "precious");
  EXPECT_EQ(read_file(outside / "tree" / "t.txt"), "t");
}

}  // namespace
}  // namespace tarnwick::commands::test
