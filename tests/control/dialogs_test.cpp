// The Info window and the Driver Selection dialog through the headless host services, and the resource
// tables against their description in resources/.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "control/driver_selection_dialog.h"
#include "control/info_dialog.h"
#include "control/resources.h"
#include "tessaron/host_services.h"

namespace tessaron {
namespace {

// Drives the Info window and the driver list without a screen: HeadlessServices acts as the host,
// tracks which modeless windows exist and are visible, and answers modal dialogs from a queue. The
// Info tests call the Display methods and read the texts back by item id. A driver test that needs
// an answer queues it before DoModal, which runs it. The last test walks the resource description
// line by line and compares it with the built-in tables.
TEST(InfoDialog, ItemsAndInitialTextsOfTemplate216) {
  HeadlessServices host;
  CInfoDialog info(host);
  ASSERT_EQ(info.Create(), TRUE);
  EXPECT_TRUE(host.hasModeless(info));
  EXPECT_FALSE(host.isModelessVisible(info)) << "created hidden";
  EXPECT_EQ(info.title(), "Info");
  // Pairs of item id and text in template order. Several labels share the id -1 and cannot be told
  // apart by it, so the whole list is compared in sequence.
  const std::vector<std::pair<int, std::string>> expected = {
      {215, "Status"}, {-1, "Device :"},          {225, ""},    {-1, "Mode :"},
      {224, "Video"},  {-1, "Width :"},           {213, "0"},   {-1, "Height :"},
      {214, "0"},      {218, "Preview :"},        {219, "off"}, {220, "Overlay :"},
      {221, "off"},    {216, "Capture :"},        {217, "off"}, {-1, "Captured Frames :"},
      {222, "0"},      {-1, "Streamed Frames :"}, {223, "0"},   {-1, "Ratio (0-100) :"},
      {226, "0"}};
  EXPECT_EQ(info.items(), expected);
}

TEST(InfoDialog, DisplaysWriteTheirItems) {
  HeadlessServices host;
  CInfoDialog info(host);
  info.Create();
  info.DisplaySize(641, -3);
  EXPECT_EQ(info.ItemText(213), "641");
  EXPECT_EQ(info.ItemText(214), "-3");
  info.DisplayMode(1);
  EXPECT_EQ(info.ItemText(224), "Sequence");
  info.DisplayMode(2);  // any other value leaves it
  EXPECT_EQ(info.ItemText(224), "Sequence");
  info.DisplayMode(0);
  EXPECT_EQ(info.ItemText(224), "Video");
  info.DisplayDevice(2);
  EXPECT_EQ(info.ItemText(225), "2");
  info.DisplayDevice(65535);  // low 16 bits read as a signed number
  EXPECT_EQ(info.ItemText(225), "-1");
  // 0x12345 is 74565; its low 16 bits are 0x2345, which is 9029, and the higher bits are dropped.
  info.DisplayDevice(0x12345);
  EXPECT_EQ(info.ItemText(225), "9029");
  info.DisplayDevice(32768);
  EXPECT_EQ(info.ItemText(225), "-32768");
}

TEST(InfoDialog, TurningOneDisplayOnSwitchesTheOtherOff) {
  HeadlessServices host;
  CInfoDialog info(host);
  info.Create();
  info.DisplayPreview(1);
  EXPECT_EQ(info.ItemText(219), "on");
  EXPECT_EQ(info.ItemText(221), "off");
  info.DisplayOverlay(1);
  EXPECT_EQ(info.ItemText(221), "on");
  EXPECT_EQ(info.ItemText(219), "off");
  info.DisplayPreview(1);
  info.DisplayCapture(1);  // capture on: both displays off
  EXPECT_EQ(info.ItemText(217), "on");
  EXPECT_EQ(info.ItemText(219), "off");
  EXPECT_EQ(info.ItemText(221), "off");
  // Preview goes back on while capture still reads on. A display that was already off could not
  // show whether the next call left it alone.
  info.DisplayPreview(1);
  info.DisplayCapture(0);  // off touches nothing else
  EXPECT_EQ(info.ItemText(217), "off");
  EXPECT_EQ(info.ItemText(219), "on");
  info.DisplayPreview(-1);  // only exactly 1 is on
  EXPECT_EQ(info.ItemText(219), "off");
}

struct RatioCase {
  LONG captured, streamed;
  const char* ratio;
};

class InfoRatio : public ::testing::TestWithParam<RatioCase> {};

// Captured is written before streamed, because writing streamed is what computes the ratio. The
// other way round, 30 and 40 would give 0, from the captured count of 0 that Create leaves.
TEST_P(InfoRatio, TruncatedTimesHundred) {
  HeadlessServices host;
  CInfoDialog info(host);
  info.Create();
  info.DisplayCapturedFrames(GetParam().captured);
  info.DisplayStreamedFrames(GetParam().streamed);
  EXPECT_EQ(info.ItemText(222), std::to_string(GetParam().captured));
  EXPECT_EQ(info.ItemText(223), std::to_string(GetParam().streamed));
  EXPECT_EQ(info.ItemText(226), GetParam().ratio);
}

// 2 of 3 is 66.67 percent and is cut to 66, not rounded to 67. A streamed count of 0 gives 0
// instead of a division by zero, and a negative one gives 0 too, where 3 against -2 would come to
// -150.
INSTANTIATE_TEST_SUITE_P(Cases, InfoRatio,
                         ::testing::Values(RatioCase{30, 40, "75"}, RatioCase{2, 3, "66"},
                                           RatioCase{5, 0, "0"}, RatioCase{0, 0, "0"},
                                           RatioCase{40, 40, "100"}, RatioCase{3, -2, "0"}));

// Writing streamed recomputes the ratio even when its value stays 2: 1 of 2 gave 50, now 2 of 2
// gives 100. For a current ratio, write captured first and streamed second.
TEST(InfoDialog, RatioIsRecomputedOnlyWhenStreamedIsWritten) {
  HeadlessServices host;
  CInfoDialog info(host);
  info.Create();
  info.DisplayCapturedFrames(1);
  info.DisplayStreamedFrames(2);
  EXPECT_EQ(info.ItemText(226), "50");
  info.DisplayCapturedFrames(2);
  EXPECT_EQ(info.ItemText(226), "50");
  info.DisplayStreamedFrames(2);
  EXPECT_EQ(info.ItemText(226), "100");
}

// The close command leaves the window registered with the host, so a later ShowWindow needs no
// second Create and still finds the width of 320.
TEST(InfoDialog, CloseHidesAndKeepsTheValues) {
  HeadlessServices host;
  CInfoDialog info(host);
  info.Create();
  info.ShowWindow();
  EXPECT_TRUE(host.isModelessVisible(info));
  info.DisplaySize(320, 240);
  info.onCommand(CInfoDialog::kCloseCommand);
  EXPECT_FALSE(host.isModelessVisible(info));
  EXPECT_TRUE(host.hasModeless(info)) << "closing only hides";
  info.ShowWindow();
  EXPECT_TRUE(host.isModelessVisible(info));
  EXPECT_EQ(info.ItemText(213), "320");
  info.onCommand(999);  // other commands do nothing
  EXPECT_TRUE(host.isModelessVisible(info));
}

// The failure must be set before Create asks the host for the window. The later calls then run
// with no window behind them and have to return normally.
TEST(InfoDialog, WithoutAWindowNothingIsShown) {
  HeadlessServices host;
  host.setModelessCreationFails(true);
  CInfoDialog info(host);
  EXPECT_EQ(info.Create(), FALSE);
  EXPECT_FALSE(info.HasWindow());
  info.ShowWindow();
  info.DisplaySize(1, 2);
  EXPECT_FALSE(host.isModelessVisible(info));
}

TEST(InfoDialog, DestroyRemovesTheWindow) {
  HeadlessServices host;
  {
    CInfoDialog info(host);
    info.Create();
    info.DestroyWindow();
    EXPECT_FALSE(host.hasModeless(info));
  }
}

// SetDrivers takes the names, the selected index and the count. The queued answer plays the user
// from inside DoModal, and its result of true becomes IDOK. The start value -99 would remain if
// the answer never ran.
TEST(DriverSelectionDialog, NamesInOrderInitialSelectionAndChangeStoredAtOnce) {
  HeadlessServices host;
  CDriverSelectionDialog dialog(host);
  dialog.SetDrivers({"cam0,   1", "cam1,   2", "Test pattern,   1.0"}, 1, 3);
  LONG selectedDuringDialog = -99;
  host.queueDialogAnswer([&](DialogRequest& r) {
    EXPECT_EQ(r.id, "driver-selection");
    EXPECT_EQ(r.title, "Driver Selection");
    DialogField* list = r.field("201");
    // A fatal ASSERT needs a function returning void, and this lambda returns bool. The missing
    // field is therefore reported here, and the next line leaves before the pointer is used.
    EXPECT_NE(list, nullptr);
    if (!list) return false;
    EXPECT_EQ(list->choices, (std::vector<std::string>{"cam0,   1", "cam1,   2", "Test pattern,   1.0"}));
    EXPECT_EQ(list->value, 1);
    list->value = 2;
    // The assignment above edits just the request. onChange carries the new index to the dialog,
    // which is why GetSelected gives 2 while DoModal is still running.
    r.onChange(r, 0);
    selectedDuringDialog = dialog.GetSelected();
    return true;
  });
  EXPECT_EQ(dialog.DoModal(), CDriverSelectionDialog::IDOK);
  EXPECT_EQ(selectedDuringDialog, 2) << "stored when the selection changed, before OK";
  EXPECT_EQ(dialog.GetSelected(), 2);
}

TEST(DriverSelectionDialog, CancelReturnsCancelAndSelectionNotChangedWithoutOnChange) {
  HeadlessServices host;
  CDriverSelectionDialog dialog(host);
  dialog.SetDrivers({"a", "b"}, 0, 2);
  EXPECT_EQ(dialog.DoModal(), CDriverSelectionDialog::IDCANCEL);  // no scripted answer: cancelled
  EXPECT_EQ(dialog.GetSelected(), 0);
}

// Two limits apply to the count: 12 names with a count of 12 come down to 10, and one name with a
// count of 3 comes down to 1.
TEST(DriverSelectionDialog, AtMostTenNamesAndCountBoundedByTheList) {
  HeadlessServices host;
  CDriverSelectionDialog dialog(host);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("d" + std::to_string(i));
  dialog.SetDrivers(names, 0, 12);
  EXPECT_EQ(dialog.GetCount(), 10);
  dialog.SetDrivers({"a"}, 5, 3);  // a count beyond the names is not read past them
  EXPECT_EQ(dialog.GetCount(), 1);
  host.queueDialogAnswer([](DialogRequest& r) {
    EXPECT_EQ(r.fields[0].choices.size(), 1u);
    EXPECT_EQ(r.fields[0].value, -1) << "an index outside the list selects nothing";
    return true;
  });
  EXPECT_EQ(dialog.DoModal(), CDriverSelectionDialog::IDOK);
}

// resources/tessaron.rc.txt and the tables the dialogs are built from say the same.
TEST(Resources, DescriptionFileMatchesTheTables) {
  std::ifstream in(std::string(TESSARON_SOURCE_DIR) + "/resources/tessaron.rc.txt");
  ASSERT_TRUE(in.good());
  // Reads one quoted text from the current position, blanks included, which a plain >> would
  // split. There is no escape character, so a quote inside a text would end it early.
  auto quoted = [](std::istringstream& s) {
    s >> std::ws;
    std::string out;
    char ch;
    s.get(ch);
    EXPECT_EQ(ch, '"');
    while (s.get(ch) && ch != '"') out += ch;
    return out;
  };
  std::string line;
  // The dialog being read, null outside a DIALOG to END block; item is the index of its next row.
  const DialogTemplate* current = nullptr;
  size_t item = 0;
  int dialogs = 0, strings = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string word;
    if (!(s >> word) || word[0] == '#') continue;
    if (word == "DIALOG") {
      int id, w, h;
      s >> id;
      std::string title = quoted(s);
      std::string style;
      s >> w >> h >> style;
      current = FindDialogTemplate(id);
      ASSERT_NE(current, nullptr) << id;
      EXPECT_EQ(current->title, title);
      EXPECT_EQ(current->width, w);
      EXPECT_EQ(current->height, h);
      EXPECT_EQ(current->style, style);
      item = 0;
      ++dialogs;
    } else if (word == "ITEM") {
      ASSERT_NE(current, nullptr);
      // Guards the indexing below against a file with more rows than the table. Too few rows show
      // up at END, where the index must equal the table's size.
      ASSERT_LT(item, current->items.size()) << line;
      const DialogItemTemplate& t = current->items[item++];
      std::string kind;
      int id, x, y, w, h;
      s >> kind >> id;
      std::string text = quoted(s);
      std::string style;
      s >> x >> y >> w >> h;
      s >> style;
      EXPECT_EQ(t.kind, kind) << line;
      EXPECT_EQ(t.id, id) << line;
      EXPECT_EQ(t.text, text) << line;
      // Compared as one vector, so a failure prints all four numbers of both sides together.
      EXPECT_EQ((std::vector<int>{t.x, t.y, t.width, t.height}), (std::vector<int>{x, y, w, h})) << line;
      EXPECT_EQ(t.style, style) << line;
    } else if (word == "END") {
      ASSERT_NE(current, nullptr);
      EXPECT_EQ(item, current->items.size());
      current = nullptr;
    } else if (word == "STRING") {
      int id;
      s >> id;
      EXPECT_EQ(LoadResourceString(id), quoted(s));
      ++strings;
    }
  }
  // The loop looks up what the file lists. These totals catch the opposite case, an entry that
  // stands in a table but not in the file.
  EXPECT_EQ(dialogs, static_cast<int>(DialogTemplates().size()));
  EXPECT_EQ(strings, static_cast<int>(StringTable().size()));
  // Fixed texts, independent of the file, so changing file and table alike still fails here.
  EXPECT_EQ(LoadResourceString(1), "Tessaron");
  EXPECT_EQ(LoadResourceString(2), "Tessaron Property Page");
  EXPECT_EQ(LoadResourceString(200), "About");
}

}  // namespace
}  // namespace tessaron
