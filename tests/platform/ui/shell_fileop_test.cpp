// The shell's file operation on temporary trees: collisions renamed or confirmed, never replaced
// silently, folders kept out of themselves, deletions to the trash or for good after the prompt.
#include "modal_script.h"
#include "platform/files/file_fixture.h"

namespace {

// A double-zero-terminated list.
std::u16string List(std::initializer_list<std::u16string> names) {
  // Each name carries its own terminator and one more closes the list, so {"a", "b"} becomes a, 0,
  // b, 0, 0. An empty list would give a single zero.
  std::u16string out;
  for (const auto& n : names) out += n + u'\0';
  return out + u'\0';
}

// Op() leaves the finished structure in op_, where a test reads fAnyOperationsAborted and
// hNameMappings. The next Op() overwrites it, so these have to be looked at, and the mappings
// freed, before that.
class ShellFileOp : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // The trash of the desktop standard lives under XDG_DATA_HOME. Pointing it into the test's
    // tree keeps deletions out of the user's own trash and lets a test look at data/Trash.
    setenv("XDG_DATA_HOME", Host("data").c_str(), 1);
    mkdir(Host("src").c_str(), 0700);
    mkdir(Host("dst").c_str(), 0700);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    FileTest::TearDown();
  }
  int Op(UINT func, const std::u16string& from, const std::u16string& to, FILEOP_FLAGS flags) {
    // SHFILEOPSTRUCTW holds bare pointers. op_ outlives the call, so pFrom and pTo point into
    // these members and not into the temporaries that List() returns.
    from_ = from;
    to_ = to;
    // A fresh structure per call: the abort flag and the mapping handle of an earlier operation
    // cannot pass for results of this one.
    op_ = SHFILEOPSTRUCTW{};
    op_.wFunc = func;
    op_.pFrom = from_.c_str();
    // Deletions have no target and pass an empty string here, which reaches the shell as a null
    // pTo.
    op_.pTo = to_.empty() ? nullptr : to_.c_str();
    op_.fFlags = flags;
    return SHFileOperationW(&op_);
  }
  std::u16string from_, to_;
  SHFILEOPSTRUCTW op_{};
};

}  // namespace

TEST_F(ShellFileOp, CopiesRenameOnCollisionAndReportThePairs) {
  Write("src/take.wav", "new take");
  Write("src/take.wav.qkl", "new meta");
  Write("src/notes.txt", "notes");
  mkdir(Host("src/Beats").c_str(), 0700);
  Write("src/Beats/kick.wav", "kick");
  Write("dst/take.wav", "old take");
  Write("dst/take.wav.qkl", "old meta");
  Write("dst/take (2).wav", "older take");
  mkdir(Host("dst/Beats").c_str(), 0700);

  auto from = List({Path("src/take.wav"), Path("src/take.wav.qkl"), Path("src/notes.txt"), Path("src/Beats")});
  // The number goes before the first dot of the name and is counted per name. take.wav finds both
  // "take.wav" and "take (2).wav" taken and becomes "take (3).wav", while take.wav.qkl finds only
  // itself taken and becomes "take (2).wav.qkl".
  ASSERT_EQ(Op(FO_COPY, from, List({Path("dst")}), FOF_RENAMEONCOLLISION | FOF_WANTMAPPINGHANDLE), 0);
  EXPECT_FALSE(op_.fAnyOperationsAborted);
  EXPECT_EQ(Read("dst/take.wav"), "old take");
  EXPECT_EQ(Read("dst/take (2).wav"), "older take");
  EXPECT_EQ(Read("dst/take (3).wav"), "new take");
  EXPECT_EQ(Read("dst/take.wav.qkl"), "old meta");
  EXPECT_EQ(Read("dst/take (2).wav.qkl"), "new meta");
  EXPECT_EQ(Read("dst/notes.txt"), "notes");
  // The folder is renamed as a whole and not merged into the dst/Beats that was there, so its
  // content keeps its names.
  EXPECT_EQ(Read("dst/Beats (2)/kick.wav"), "kick");
  EXPECT_EQ(Read("src/take.wav"), "new take");

  auto* maps = static_cast<HANDLETOMAPPINGS*>(op_.hNameMappings);
  ASSERT_NE(maps, nullptr);
  std::vector<std::string> pairs;
  for (UINT i = 0; i < maps->uNumberOfMappings; ++i) {
    const SHNAMEMAPPINGW& m = maps->lpSHNameMapping[i];
    EXPECT_EQ(size_t(m.cchOldPath), std::char_traits<char16_t>::length(m.pszOldPath));
    pairs.push_back(U8(m.pszOldPath) + " > " + U8(m.pszNewPath));
  }
  // The pairs are already copied into strings, so the mappings can go before the comparison below.
  SHFreeNameMappings(op_.hNameMappings);
  auto host = [&](const std::string& n) { return U8(Path(n)); };
  // Only renamed top-level items are listed: notes.txt kept its name, and kick.wav merely moved
  // along with its folder.
  EXPECT_EQ(pairs, (std::vector<std::string>{host("src/take.wav") + " > " + host("dst/take (3).wav"),
                                              host("src/take.wav.qkl") + " > " + host("dst/take (2).wav.qkl"),
                                              host("src/Beats") + " > " + host("dst/Beats (2)")}));

  // Into its own folder: a renamed copy beside the original.
  ASSERT_EQ(Op(FO_COPY, List({Path("src/notes.txt")}), List({Path("src")}), FOF_RENAMEONCOLLISION), 0);
  EXPECT_EQ(Read("src/notes (2).txt"), "notes");
  EXPECT_EQ(op_.hNameMappings, nullptr);  // not asked for
}

TEST_F(ShellFileOp, CollisionsAskBeforeReplacing) {
  Write("src/a.wav", "new");
  Write("dst/a.wav", "old");
  struct Case {
    int button;
    int result;
    BOOL aborted;
    const char* after;
  } cases[] = {{IDNO, 0, TRUE, "old"}, {IDCANCEL, int(ERROR_CANCELLED), TRUE, "old"}, {IDYES, 0, FALSE, "new"}};
  // The order of the cases matters: No and Cancel leave "old" in place for the next pass, and Yes
  // comes last because it replaces it. No skips the file and still returns 0, with only the abort
  // flag set; Cancel ends the operation with an error code.
  for (const Case& c : cases) {
    std::u16string prompt;
    // The script has to be in place before Op(), which does not return until the prompt's modal
    // loop has been answered.
    ModalScript script;
    script.OnWindow(u"#32770", u"Confirm Replace", [&](HWND box) {
      WCHAR text[256] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 256);
      prompt = text;
      return QkUi_ClickItem(box, c.button) != FALSE;
    });
    EXPECT_EQ(Op(FO_COPY, List({Path("src/a.wav")}), List({Path("dst")}), 0), c.result) << c.button;
    EXPECT_EQ(op_.fAnyOperationsAborted, c.aborted) << c.button;
    EXPECT_EQ(Read("dst/a.wav"), c.after) << c.button;
    EXPECT_NE(prompt.find(u"\"a.wav\""), std::u16string::npos);
  }
  // Told not to ask, the caller means it.
  Write("src/a.wav", "newer");
  EXPECT_EQ(Op(FO_MOVE, List({Path("src/a.wav")}), List({Path("dst")}), FOF_NOCONFIRMATION), 0);
  EXPECT_EQ(Read("dst/a.wav"), "newer");
  EXPECT_FALSE(Exists("src/a.wav"));
}

TEST_F(ShellFileOp, FoldersStayOutOfThemselvesAndNamesInTheirTarget) {
  mkdir(Host("src/Beats").c_str(), 0700);
  Write("src/Beats/kick.wav", "kick");
  // With these flags nothing should ask or report, which is why this test has no ModalScript to
  // answer a box.
  const FILEOP_FLAGS quiet = FOF_NOERRORUI | FOF_NOCONFIRMATION | FOF_RENAMEONCOLLISION;
  // The rename flag does not help here: a copy called "Beats (2)" would still lie inside the
  // folder being copied.
  EXPECT_EQ(Op(FO_COPY, List({Path("src/Beats")}), List({Path("src/Beats")}), quiet), DE_DESTSUBTREE);
  EXPECT_EQ(Op(FO_MOVE, List({Path("src")}), List({Path("src/Beats")}), quiet), DE_DESTSUBTREE);
  EXPECT_FALSE(Exists("src/Beats/Beats"));
  // Moving onto its own place changes nothing.
  EXPECT_EQ(Op(FO_MOVE, List({Path("src/Beats/kick.wav")}), List({Path("src/Beats")}), quiet), 0);
  EXPECT_EQ(Read("src/Beats/kick.wav"), "kick");
  // A source whose name would climb out of the target folder.
  EXPECT_EQ(Op(FO_COPY, List({Path("src/Beats/..")}), List({Path("dst")}), quiet), int(ERROR_INVALID_NAME));
  // A plain move of a tree.
  EXPECT_EQ(Op(FO_MOVE, List({Path("src/Beats")}), List({Path("dst")}), quiet), 0);
  // The refused operations above left nothing in dst, so the name is free and the folder arrives
  // as "Beats" in spite of the rename flag.
  EXPECT_EQ(Read("dst/Beats/kick.wav"), "kick");
  EXPECT_FALSE(Exists("src/Beats"));
}

TEST_F(ShellFileOp, RenamesNeverReplace) {
  Write("src/a.wav", "a");
  Write("src/b.wav", "b");
  std::u16string shown;
  {
    // The block ends the script before the second rename, which succeeds and shows no box.
    ModalScript script;
    script.OnWindow(u"#32770", u"Error", [&](HWND box) {
      WCHAR text[256] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 256);
      shown = text;
      return QkUi_ClickItem(box, IDOK) != FALSE;
    });
    EXPECT_EQ(Op(FO_RENAME, List({Path("src/a.wav")}), List({Path("src/b.wav")}), 0), int(ERROR_ALREADY_EXISTS));
  }
  // rfind with position 0 tests for a prefix; the text after the first sentence is left open.
  EXPECT_EQ(shown.rfind(u"Cannot rename \"a.wav\".", 0), 0u);
  EXPECT_EQ(Read("src/a.wav"), "a");
  EXPECT_EQ(Read("src/b.wav"), "b");
  EXPECT_EQ(Op(FO_RENAME, List({Path("src/a.wav")}), List({Path("src/c.wav")}), 0), 0);
  EXPECT_EQ(Read("src/c.wav"), "a");
}

TEST_F(ShellFileOp, DeletesConfirmThenGoToTheTrashOrForGood) {
  Write("src/a.wav", "a");
  Write("src/a.qkk", "peaks");
  Write("src/b.qkk", "peaks");
  {
    // The caption depends on the number of sources: two here, one in the next block. No to a
    // deletion cancels the whole operation with an error code, unlike No to a replacement, which
    // returns 0.
    ModalScript script;
    script.OnWindow(u"#32770", u"Delete Multiple Items", [](HWND box) { return QkUi_ClickItem(box, IDNO) != FALSE; });
    EXPECT_EQ(Op(FO_DELETE, List({Path("src/a.wav"), Path("src/a.qkk")}), u"", FOF_ALLOWUNDO), int(ERROR_CANCELLED));
    EXPECT_TRUE(op_.fAnyOperationsAborted);
  }
  EXPECT_TRUE(Exists("src/a.wav"));
  {
    ModalScript script;
    script.OnWindow(u"#32770", u"Delete File", [](HWND box) { return QkUi_ClickItem(box, IDYES) != FALSE; });
    EXPECT_EQ(Op(FO_DELETE, List({Path("src/a.wav")}), u"", FOF_ALLOWUNDO), 0);
  }
  EXPECT_FALSE(Exists("src/a.wav"));
  // A trashed file is kept under files, and a .trashinfo entry of the same name under info.
  EXPECT_EQ(Read("data/Trash/files/a.wav"), "a");
  EXPECT_TRUE(Exists("data/Trash/info/a.wav.trashinfo"));
  // A pattern, removed for good.
  EXPECT_EQ(Op(FO_DELETE, List({Path("src/*.qkk")}), u"", FOF_NOCONFIRMATION), 0);
  // The pattern stands for both .qkk files; a.qkk was still there because the first deletion was
  // refused.
  EXPECT_FALSE(Exists("src/a.qkk"));
  EXPECT_FALSE(Exists("src/b.qkk"));
  // Without FOF_ALLOWUNDO the file must not turn up in the trash either.
  EXPECT_FALSE(Exists("data/Trash/files/a.qkk"));
  EXPECT_EQ(Op(FO_DELETE, List({Path("src/gone.wav")}), u"", FOF_NOCONFIRMATION | FOF_NOERRORUI),
            int(ERROR_FILE_NOT_FOUND));
}
