/*
 * Checks the link decisions and the download names, largely through tables of inputs and expected
 * results that print the input when a row fails. The PanelLinks tests work on text alone. The
 * DownloadNames tests run SanitizeFileName and UniquePath without touching a disk, with a set
 * standing for the occupied paths, and then DownloadPath in a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/testing.h"
#include "desktop/window_files.h"
#include "desktop/window_links.h"

namespace velmora::desktop {
namespace {

// Scheme, host and port all count in the comparisons: port 8322 or https on the same host is
// already another origin.
constexpr const char* kPanel = "http://127.0.0.1:8321/admin/bookings";

TEST(PanelLinks, DotSegmentsAndPanelPaths) {
  // Covers a missing leading slash, dots written as %2e in either case, climbing above the root,
  // and the closing slash left by a final dot segment.
  const std::pair<const char*, const char*> dots[] = {
      {"", "/"},           {"admin", "/admin"}, {"/a/./b", "/a/b"},   {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a/"},  {"/../..", "/"},     {"/admin/%2E%2e/api/x", "/api/x"}, {"/a//b", "/a//b"},
      {"/a/.", "/a/"},     {"/a/%2e./b", "/b"},
  };
  for (auto [in, want] : dots) EXPECT_EQ(RemoveDotSegments(in), want) << in;

  for (auto p : {"/admin", "/admin/", "/api/v1", "/x/../admin/y"}) EXPECT_TRUE(IsPanelPath(p)) << p;
  // /administrator and /apis only share leading letters with the panel roots, and /admin/../b
  // leaves /admin once its dots are resolved.
  for (auto p : {"/administrator", "/b/slug", "/", "/apis", "/admin/../b"}) EXPECT_FALSE(IsPanelPath(p)) << p;
  EXPECT_TRUE(IsPagePath("/admin/bookings"));
  EXPECT_FALSE(IsPagePath("/api/admin"));
}

TEST(PanelLinks, ClassifyAgainstTheLoopbackPanel) {
  // Rows with the panel's own origin are told apart by path. A relative target is Other because it
  // has no scheme, and the rows with a space in the host or a bad escape are Other because they do
  // not parse.
  const std::pair<const char*, LinkKind> cases[] = {
      {"http://127.0.0.1:8321/admin/seasons", LinkKind::PanelPage},
      {"http://127.0.0.1:8321/api/v1/bookings", LinkKind::PanelAPI},
      {"http://127.0.0.1:8321/b/lido-azzurro", LinkKind::External},
      {"http://127.0.0.1:8322/admin/", LinkKind::External},
      {"https://127.0.0.1:8321/admin/", LinkKind::External},
      {"HTTP://127.0.0.1:8321/admin/x", LinkKind::PanelPage},
      {"mailto:info@example.it", LinkKind::External},
      {"MAILTO:info@example.it", LinkKind::External},
      {"/admin/relative", LinkKind::Other},
      {"javascript:alert(1)", LinkKind::Other},
      {"data:text/html,hi", LinkKind::Other},
      {"http://exa mple.com/", LinkKind::Other},
      {"http://127.0.0.1:8321/admin/%zz", LinkKind::Other},
      {"http://127.0.0.1:8321/admin/../b/x", LinkKind::External},
  };
  for (auto [target, want] : cases) EXPECT_EQ(ClassifyLink(kPanel, target), want) << target;
}

TEST(PanelLinks, OriginsLeavingAndRebasing) {
  // The missing port counts as 80, so both addresses share one origin.
  EXPECT_FALSE(LeavesPanel("http://127.0.0.1/admin/", "http://127.0.0.1:80/admin/x"));
  EXPECT_FALSE(LeavesPanel("http://LOCALHOST:8321/admin/", "http://localhost:8321/api/x"));
  EXPECT_TRUE(LeavesPanel(kPanel, "http://evil.example/admin/"));
  EXPECT_FALSE(LeavesPanel(kPanel, "/b/x"));  // relative: never said to leave
  // The current address does not parse, its scheme being empty, and the answer is then false.
  EXPECT_FALSE(LeavesPanel("::", "http://a/"));

  // Only scheme, host and port are exchanged; path, query and fragment come from the target.
  EXPECT_EQ(RebasePanelPage("http://127.0.0.1:9000/admin/", "https://other.example:8443/admin/bookings?id=7#top"),
            "http://127.0.0.1:9000/admin/bookings?id=7#top");
  EXPECT_EQ(RebasePanelPage("http://u:p@127.0.0.1:9000/admin/", "http://x/admin/a"), "http://127.0.0.1:9000/admin/a");
  // An API path is inside the panel but is not a page, so there is nothing to rebase.
  EXPECT_EQ(RebasePanelPage(kPanel, "http://other/api/v1/x"), std::nullopt);
  EXPECT_EQ(RebasePanelPage("about:blank", "http://other/admin/x"), std::nullopt);
  EXPECT_EQ(RebasePanelPage(kPanel, "ftp://other/admin/x"), std::nullopt);
}

TEST(PanelLinks, WindowDecisions) {
  struct Case {
    const char* current;
    const char* target;
    NavAction nav, newWindow;
  };
  // The two actions differ only in the first row: a panel page may load in place, but as a new
  // window it is sent to the existing one. The rows starting from about:blank are allowed whatever
  // the target.
  const Case cases[] = {
      {kPanel, "http://127.0.0.1:8321/admin/seasons", NavAction::Allow, NavAction::ShowInWindow},
      {kPanel, "http://127.0.0.1:8321/b/lido", NavAction::OpenExternal, NavAction::OpenExternal},
      {kPanel, "http://127.0.0.1:8321/api/v1/export.xlsx", NavAction::Allow, NavAction::Allow},
      {kPanel, "https://www.example.com/", NavAction::OpenExternal, NavAction::OpenExternal},
      {kPanel, "about:blank", NavAction::Allow, NavAction::Allow},
      {"about:blank", "https://www.example.com/", NavAction::Allow, NavAction::Allow},
      {"about:blank", "http://127.0.0.1:8321/admin/", NavAction::Allow, NavAction::Allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NavigationAction(c.current, c.target), c.nav) << c.current << " -> " << c.target;
    EXPECT_EQ(NewWindowAction(c.current, c.target), c.newWindow) << c.current << " -> " << c.target;
  }
  EXPECT_TRUE(AllowExternal(kPanel, "mailto:info@example.it"));
  EXPECT_TRUE(AllowExternal(kPanel, "https://www.example.com/x"));
  // An ordinary web address, refused because it stays in the panel.
  EXPECT_FALSE(AllowExternal(kPanel, "http://127.0.0.1:8321/admin/x"));
  // This host does lie outside the panel, so the refusal has to come from IsWebLink; the same goes
  // for the two rows below.
  EXPECT_FALSE(AllowExternal(kPanel, "https://user@www.example.com/"));
  EXPECT_FALSE(AllowExternal(kPanel, "file:///etc/passwd"));
  EXPECT_FALSE(AllowExternal(kPanel, "javascript:alert(1)"));
}

TEST(DownloadNames, Sanitized) {
  // Two stray bytes give two underscores, while the three bytes of a valid U+FFFD give one. In the
  // last row the outer spaces go first, then the dot, then the space that stood before it.
  const std::pair<std::string, std::string> cases[] = {
      {"..\\report.pdf", "report.pdf"},
      {"a<b>.txt", "a_b_.txt"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"COM0.txt", "COM0.txt"},
      {"lpt9.log", "_lpt9.log"},
      {"aux.tar.gz", "aux.tar.gz"},
      {".hidden", "hidden"},
      {"name.", "name"},
      {"...", "download"},
      {"   ", "download"},
      {"", "download"},
      {"C:/tmp/x:y?.csv", "x_y_.csv"},
      {"a\u200Bb.txt", "a_b.txt"},
      {"tab\there.txt", "tab_here.txt"},
      {"bad\xff\xfe.txt", "bad__.txt"},
      {"ok\xef\xbf\xbd.txt", "ok_.txt"},
      {"caffè.txt", "caffè.txt"},
      {"  spaced . ", "spaced"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeFileName(in), want) << in;

  // The four bytes of .pdf are kept, which leaves 200 - 4 = 196 for the stem.
  auto longName = SanitizeFileName(std::string(300, 'a') + ".pdf");
  EXPECT_EQ(longName, std::string(196, 'a') + ".pdf");
  // The tail is 26 bytes with its dot, too long for an extension, but the whole name has only 27
  // bytes and stays as it is.
  auto longExt = SanitizeFileName("x." + std::string(25, 'e'));
  EXPECT_EQ(longExt, "x." + std::string(25, 'e'));
  // Here the name has 216 bytes, so the long tail is cut with the rest and nine of its letters
  // remain.
  auto cutExt = SanitizeFileName(std::string(190, 'n') + "." + std::string(25, 'e'));
  EXPECT_EQ(cutExt, (std::string(190, 'n') + "." + std::string(25, 'e')).substr(0, 200));
  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "è";
  // Each accented letter takes two bytes, so the 300-byte stem shrinks in steps of two to 196
  // bytes, or 98 letters.
  auto cut = SanitizeFileName(accents + ".pdf");
  EXPECT_LE(cut.size(), kMaxFileNameBytes);
  EXPECT_EQ(cut, accents.substr(0, 196) + ".pdf");
}

TEST(DownloadNames, FreePaths) {
  std::set<std::string> taken;
  auto isTaken = [&](const std::string& p) { return taken.contains(p); };
  taken = {"/d/report.pdf"};
  EXPECT_EQ(UniquePath("/d", "report.pdf", isTaken), "/d/report (1).pdf");
  taken = {"/d/archive.tar.gz"};
  EXPECT_EQ(UniquePath("/d", "archive.tar.gz", isTaken), "/d/archive.tar (1).gz");
  taken = {"/d/notes", "/d/notes (1)"};
  EXPECT_EQ(UniquePath("/d", "notes", isTaken), "/d/notes (2)");
  // With each path reported as taken, the numbered names run out and the call must throw.
  EXPECT_THROW(UniquePath("/d", "full", [](const std::string&) { return true; }), errors::Error);
}

TEST(DownloadNames, DownloadPathInARealFolder) {
  testing::TempDir dir;
  EXPECT_THROW(DownloadPath("", "x.pdf"), errors::Sentinel);
  const auto folder = dir / "Downloads";
  EXPECT_EQ(DownloadPath(folder, "..\\a.pdf"), folder + "/a.pdf");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // DownloadPath only chose the name, so the file has to be put there before the next call can
  // find it occupied.
  testing::Put(folder + "/a.pdf", "x");
  std::filesystem::create_symlink(folder + "/nowhere", folder + "/a (1).pdf");  // broken, still taken
  EXPECT_EQ(DownloadPath(folder, "a.pdf"), folder + "/a (2).pdf");
}

}  // namespace
}  // namespace velmora::desktop
