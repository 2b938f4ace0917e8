// Drop payloads in the form tkdnd writes them (Tcl's own list form), and text
// crossing into and out of Tcl. Needs Tcl, not a window.
#include <tcl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tcl_text.hpp"
#include "engine/drop_parse.hpp"

namespace quellaro {
namespace {

class TclTextEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { Tcl_FindExecutable(nullptr); }
};
const auto* const tcl_environment = ::testing::AddGlobalTestEnvironment(new TclTextEnvironment);

// The payload tkdnd hands over for these paths: the string form of a list
// built by Tcl itself.
std::string payload_of(const std::vector<std::string>& paths) {
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    for (const std::string& path : paths)
        Tcl_ListObjAppendElement(nullptr, list, tk::new_string_obj(path));
    std::string text = tk::obj_text(list);
    Tcl_DecrRefCount(list);
    return text;
}

const std::vector<std::string> HOSTILE = {
    "/m/[exec touch PWNED].wav",
    "/m/$env(HOME).wav",
    "/m/{a} b.wav",
    "/m/a{b.wav",
    "/m/a}b.wav",
    "/m/a]b.wav",
    "/m/a\\b.wav",
    "/m/back\\slash{.wav",
    "/m/\"q\".wav",
    "/m/12\"mix.wav",
    "/m/-i.wav",
    "/m/;rm -rf x;.wav",
    "/m/ leading and trailing .wav ",
    " /m/starts with a blank.wav",
    "/m/no\u00a0break.wav",
    "/m/ideographic\u3000space.wav",
    "/m/line\u2028separator.wav",
    "/m/line\nbreak.wav",
    "/m/tab\there.wav",
    "/m/unit\x1fseparator.wav",
    "/m/x\\",
    "#hash.wav",
    "/m/" + std::string(250, 'n') + ".wav",
    "/m/caf\u00e9.wav",
    "/m/cafe\u0301.wav",
    "/m/\u05e9\u05d9\u05e8 \u0623\u063a\u0646\u064a\u0629.wav",
    "/m/\U0001F3B5 song.wav",
    "/m/\U00020BB7\u91ce\u5bb6.wav",
    "/m/%D %%.wav",
};

TEST(DropPaths, ListsWrittenByTclGiveEveryPathExactly) {
    for (const std::string& path : HOSTILE) {
        SCOPED_TRACE(path);
        EXPECT_EQ(drop_paths(payload_of({path}), tk::canonical_list_elements),
                  std::vector<std::string>{path});
    }
    EXPECT_EQ(drop_paths(payload_of(HOSTILE), tk::canonical_list_elements), HOSTILE);
}

TEST(DropPaths, WhatTkdndWritesIsQuotedAsTheNotesSay) {
    EXPECT_EQ(payload_of({"/x/\"q\".wav"}), "/x/\\\"q\\\".wav");
    EXPECT_EQ(payload_of({"a{b.wav"}), "a\\{b.wav");
    EXPECT_EQ(payload_of({"/x/{a} b.wav"}), "{/x/{a} b.wav}");
    EXPECT_EQ(payload_of({"/m/no\u00a0break.wav"}), "/m/no\u00a0break.wav");
}

// Payloads that are not in Tcl's own form keep the old rules, so each of
// these gives what parse_drop_data gives.
TEST(DropPaths, OtherPayloadsKeepTheTokenRules) {
    for (const char* payload :
         {"{/m/my song.wav}/m/other.wav", "{ /m/a\n{b  } c", "{}abc", "/m/a.wav {/m/b c.wav",
          "{/m/odd name} here.wav} /m/z.wav", "/m/a}.wav /m/b.wav", "\"/m/a b.wav\"",
          "  /a/x.wav\t/b/y.mp3\n", "/m/x\\ y.wav {a}"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(drop_paths(payload, tk::canonical_list_elements), parse_drop_data(payload));
    }
    EXPECT_TRUE(drop_paths("", tk::canonical_list_elements).empty());
    EXPECT_EQ(drop_paths("{} {/m/x y}", tk::canonical_list_elements),
              std::vector<std::string>{"/m/x y"});
}

TEST(DropPaths, OldTkdndNamesAreRepairedPerElement) {
    // What tkdnd 2.6 makes of "/m/é {x}.wav" and "/m/Рх.wav": every UTF-8
    // byte a character of its own, then quoted as a list.
    const std::vector<std::string> mangled = {
        "/m/\u00c3\u00a9 {x}.wav", "/m/\u00d0\u00a0\u00d1\u0085.wav", "/m/\u00c3\u00a9\"q\".wav"};
    const auto exists = [](const std::string& p) { return p == "/m/\u00c3\u00a9\"q\".wav"; };
    EXPECT_EQ(mojibake_drop_paths(payload_of(mangled), tk::canonical_list_elements, exists),
              (std::vector<std::string>{"/m/é {x}.wav", "/m/Рх.wav", "/m/\u00c3\u00a9\"q\".wav"}));
    EXPECT_EQ(mojibake_drop_paths("{/m/a b/\u00c3\u00a9}x", tk::canonical_list_elements,
                                  [](const std::string&) { return false; }),
              parse_mojibake_drop_data("{/m/a b/\u00c3\u00a9}x",
                                       [](const std::string&) { return false; }));
}

TEST(TclText, CharactersBeyondTheBmpBecomeSurrogatePairsAndComeBack) {
    EXPECT_EQ(tk::to_tcl_text("\U0001F3B5"), "\xed\xa0\xbc\xed\xbe\xb5");
    EXPECT_EQ(tk::from_tcl_text("\xed\xa0\xbc\xed\xbe\xb5"), "\U0001F3B5");
    EXPECT_EQ(tk::to_tcl_text(std::string("a\0b", 3)),
              "a\xc0\x80"
              "b");
    EXPECT_EQ(tk::from_tcl_text("a\xc0\x80"
                                "b"),
              std::string("a\0b", 3));
    for (const std::string& text : HOSTILE)
        EXPECT_EQ(tk::from_tcl_text(tk::to_tcl_text(text)), text);
}

TEST(TclText, TclSeesTheRealCharacters) {
    Tcl_Interp* interp = Tcl_CreateInterp();
    Tcl_Obj* words[] = {Tcl_NewStringObj("string", -1), Tcl_NewStringObj("length", -1),
                        tk::new_string_obj("\U0001F3B5\U00020BB7\u00e9")};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    ASSERT_EQ(Tcl_EvalObjv(interp, 3, words, 0), TCL_OK);
    // Tcl 8.6 counts each character beyond U+FFFF as two.
    EXPECT_EQ(tk::obj_text(Tcl_GetObjResult(interp)), "5");
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    Tcl_DeleteInterp(interp);
}

}  // namespace
}  // namespace quellaro
