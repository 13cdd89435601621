// The progress window, its icon, the font path probe and the X form of the event queue, against
// real X servers: each test starts a private Xvfb, so that tests running side by side never draw
// over each other's windows, and reads the window back pixel by pixel.
// gtest before the X headers, whose macros clash with its names.
#include "gtest/gtest.h"
// clang-format off
#include "progress/progress_window.h"
#include <X11/Xutil.h>
// clang-format on
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "progress/event_queue.h"
#include "progress/icon.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_server.h"

namespace {

using mxtest::TempDir;
using mxtest::XvfbServer;

constexpr unsigned long kWhite = 0xFFFFFF;
constexpr unsigned long kBlack = 0x000000;
constexpr unsigned long kLightGrey = 0xD3D3D3;
constexpr unsigned long kNavy = 0x000080;

// The colour of an icon key as a 24-bit screen shows it: the high byte of each 16-bit channel.
unsigned long KeyColour(char key) {
  static const char* const table[] = {
      "A0A0A0A0A4A4", "505032320000", "E6E6E6E6E6E6", "CECECECECECE", "C2C2C2C2C2C2",
      "C0C0C0C0C0C0", "B6B6B6B6B6B6", "AAAAAAAAAAAA", "9E9E9E9E9E9E", "868686868686",
      "808080808080", "7A7A7A7A7A7A", "6E6E6E6E6E6E", "626262626262", "565656565656",
      "4A4A4A4A4A4A", "3E3E3E3E3E3E", "323232323232", "262626262626", "1A1A1A1A1A1A",
      "0E0E0E0E0E0E", "000000000000"};
  std::string hex = table[key - 'B'];
  return std::stoul(hex.substr(0, 2) + hex.substr(4, 2) + hex.substr(8, 2), nullptr, 16);
}

// A snapshot of a drawable as 0xRRGGBB values.
class Image {
 public:
  Image(Display* display, Drawable drawable, int width, int height) : width_(width) {
    XImage* image = XGetImage(display, drawable, 0, 0, static_cast<unsigned int>(width),
                              static_cast<unsigned int>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
      ADD_FAILURE() << "XGetImage failed";
      return;
    }
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        pixels_.push_back(Channel(p, visual->red_mask) << 16 |
                          Channel(p, visual->green_mask) << 8 | Channel(p, visual->blue_mask));
      }
    }
    XDestroyImage(image);
  }
  unsigned long at(int x, int y) const {
    return pixels_.empty() ? 0xDEADBEEF : pixels_[static_cast<size_t>(y * width_ + x)];
  }

 private:
  static unsigned long Channel(unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return (pixel >> shift) & mask & 0xFF;
  }
  int width_;
  std::vector<unsigned long> pixels_;
};

std::string Hex(unsigned long rgb) {
  char buf[16];
  snprintf(buf, sizeof buf, "#%06lX", rgb);
  return buf;
}

struct ChildResult {
  int status = -1;
  std::string err;
};

// Runs `body` in a forked child with standard error on a pipe; the child ends with status 0 when
// `body` returns.
ChildResult RunInChild(const std::function<void()>& body) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    body();
    _exit(0);
  }
  close(fds[1]);
  result.err = mxtest::ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> FontPath(Display* display) {
  int n = 0;
  char** path = XGetFontPath(display, &n);
  std::vector<std::string> out(path, path + n);
  if (path != nullptr) XFreeFontPath(path);
  return out;
}

int set_path_error = 0;
int RecordError(Display*, XErrorEvent* event) {
  set_path_error = event->error_code;
  return 0;
}

// Sets a font path from the test's own connection; true when the server took it.
bool SetFontPath(Display* display, const std::vector<std::string>& entries) {
  std::vector<char*> list;
  for (const std::string& e : entries) list.push_back(const_cast<char*>(e.c_str()));
  set_path_error = 0;
  XErrorHandler old = XSetErrorHandler(RecordError);
  XSetFontPath(display, list.data(), static_cast<int>(list.size()));
  XSync(display, False);
  XSetErrorHandler(old);
  return set_path_error == 0;
}

// A font directory that the server accepts while it exists and refuses once it is gone.
std::string MakeFontDir(const TempDir& tmp, const std::string& name) {
  std::string dir = tmp / name;
  mxtest::MakeDirs(dir);
  mxtest::WriteFile(dir + "/fonts.dir", "0\n");
  return dir;
}

class XServerTest : public ::testing::Test {
 protected:
  static constexpr int kMarker = 77;  // a code the driver does not know

  explicit XServerTest(const std::string& screen = "1024x768x24") : server_(screen) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    MX_ResetContext();
    MX_ResetProgress();
    MX_ResetEventQueue();
    gpProgramName = "setup";
    m_bUseX = 1;
    display_name = server_.display().c_str();
    probe_ = XOpenDisplay(display_name);
    ASSERT_NE(probe_, nullptr) << "cannot connect to " << server_.display();
  }
  void TearDown() override {
    CloseProgressWindow();
    MX_ResetProgress();
    if (probe_ != nullptr) XCloseDisplay(probe_);
  }

  // What the driver does: open the window, queue EV_START behind its first exposure and repaint
  // on every EV_REDRAW up to it. Returns the codes taken before EV_START.
  std::vector<int> OpenAndPaint() {
    OpenProgressWindow();
    SendEvent(EV_START);
    std::vector<int> before;
    for (int code; (code = NextEvent()) != EV_START;) {
      before.push_back(code);
      if (code == EV_REDRAW) RedrawProgressWindow();
      if (before.size() > 50) break;
    }
    // Copying the icon makes the server report that nothing was left unexposed; that report
    // (EV_NONE to the driver) comes after EV_START. A marker drains it so that each test sees
    // only the events it makes.
    SendEvent(kMarker);
    for (int i = 0; i < 50 && NextEvent() != kMarker; ++i) {
    }
    return before;
  }

  // The window as the server holds it now (after every request of the program has arrived).
  Image Window() {
    XSync(gpDisplay, False);
    return Image(probe_, gaWin, gnWindowWidth, gnWindowHeight);
  }

  // Takes events until `code` and answers EV_REDRAW on the way, as the driver's loop does.
  void PumpUntil(int code) {
    for (int i = 0; i < 50; ++i) {
      int got = NextEvent();
      if (got == EV_REDRAW) RedrawProgressWindow();
      if (got == code) return;
    }
    ADD_FAILURE() << "event " << code << " never came";
  }

  XvfbServer server_;
  Display* probe_ = nullptr;
};

using ProgressWindowTest = XServerTest;

TEST_F(ProgressWindowTest, WindowIsCentredUndecoratedAndLightGrey) {
  std::vector<int> before = OpenAndPaint();
  // The exposure of the freshly mapped window arrives before EV_START, which was sent after it.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), EV_REDRAW);

  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(probe_, gaWin, &attributes));
  EXPECT_EQ(attributes.width, 264);
  EXPECT_EQ(attributes.height, 54);
  EXPECT_EQ(gnWindowWidth, 264);
  EXPECT_EQ(gnWindowHeight, 54);
  // Inner size 262 x 52: ((1024 - 262) / 2 - 1, (768 - 52) / 2 - 1).
  EXPECT_EQ(attributes.x, 380);
  EXPECT_EQ(attributes.y, 357);
  EXPECT_EQ(attributes.border_width, 0);
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(attributes.all_event_masks, ExposureMask);
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(XQueryTree(probe_, gaWin, &root, &parent, &children, &count));
  if (children != nullptr) XFree(children);
  EXPECT_EQ(parent, DefaultRootWindow(probe_));

  Image image = Window();
  // Away from the bevel, the icon and the bar the window shows its background.
  for (auto [x, y] : {std::pair{5, 5}, {47, 27}, {150, 10}, {258, 45}, {100, 40}}) {
    EXPECT_EQ(Hex(image.at(x, y)), Hex(kLightGrey)) << x << "," << y;
  }
  // The program keeps the server font it needs loaded.
  ASSERT_NE(pFontInfo, nullptr);
  EXPECT_EQ(pFontInfo->max_bounds.width, 9);
}

TEST_F(ProgressWindowTest, BevelIsWhiteAboveAndLeftBlackBelowAndRight) {
  OpenAndPaint();
  Image image = Window();
  const int w = 264, h = 54;
  for (int x = 0; x < w - 1; ++x) EXPECT_EQ(Hex(image.at(x, 0)), Hex(kWhite)) << "top " << x;
  for (int y = 0; y < h - 1; ++y) EXPECT_EQ(Hex(image.at(0, y)), Hex(kWhite)) << "left " << y;
  for (int x = 0; x < w; ++x) EXPECT_EQ(Hex(image.at(x, h - 1)), Hex(kBlack)) << "bottom " << x;
  for (int y = 0; y < h; ++y) EXPECT_EQ(Hex(image.at(w - 1, y)), Hex(kBlack)) << "right " << y;
  EXPECT_EQ(Hex(image.at(1, 1)), Hex(kLightGrey));
  EXPECT_EQ(Hex(image.at(w - 2, h - 2)), Hex(kLightGrey));
}

TEST_F(ProgressWindowTest, IconIsCopiedThroughItsMask) {
  OpenAndPaint();
  Image image = Window();
  ASSERT_EQ(nIconWidth, 32);
  ASSERT_EQ(nIconHeight, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      char key = icon_xpm[24 + y][x];
      unsigned long want = key == 'A' ? kLightGrey : KeyColour(key);
      EXPECT_EQ(Hex(image.at(11 + x, 11 + y)), Hex(want)) << "icon pixel " << x << "," << y
                                                          << " key " << key;
    }
  }
  // Nothing of the icon lands outside its square.
  for (int i = 10; i <= 43; ++i) {
    EXPECT_EQ(Hex(image.at(i, 10)), Hex(kLightGrey));
    EXPECT_EQ(Hex(image.at(10, i)), Hex(kLightGrey));
    EXPECT_EQ(Hex(image.at(i, 43)), Hex(kLightGrey));
    EXPECT_EQ(Hex(image.at(43, i)), Hex(kLightGrey));
  }
}

// Checks the bar's frame from (53, 21) to (253, 33) and a fill of `columns` columns from its
// left edge, whose first column and top row lie under the frame.
void ExpectBar(const Image& image, int columns) {
  for (int x = 53; x <= 253; ++x) {
    EXPECT_EQ(Hex(image.at(x, 21)), Hex(kBlack)) << "frame top " << x;
    EXPECT_EQ(Hex(image.at(x, 33)), Hex(kBlack)) << "frame bottom " << x;
  }
  for (int y = 21; y <= 33; ++y) {
    EXPECT_EQ(Hex(image.at(53, y)), Hex(kBlack)) << "frame left " << y;
    EXPECT_EQ(Hex(image.at(253, y)), Hex(kBlack)) << "frame right " << y;
  }
  for (auto [x, y] : {std::pair{52, 27}, {254, 27}, {100, 20}, {100, 34}}) {
    EXPECT_EQ(Hex(image.at(x, y)), Hex(kLightGrey)) << "outside the frame " << x << "," << y;
  }
  for (int y = 22; y <= 32; ++y) {
    for (int x = 54; x <= 252; ++x) {
      unsigned long want = x < 53 + columns ? kNavy : kLightGrey;
      if (image.at(x, y) != want) {
        ADD_FAILURE() << "bar pixel " << x << "," << y << " is " << Hex(image.at(x, y))
                      << ", want " << Hex(want) << " for " << columns << " columns";
        return;
      }
    }
  }
}

TEST_F(ProgressWindowTest, BarFillsTwoColumnsPerPercentAndOnlyGrows) {
  struct Case {
    std::vector<int> calls;
    int columns;
    int last;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{50}, 100, 50},
      {{150}, 200, 100},
      {{-5}, 0, 0},
      {{1}, 2, 1},
      {{30, 60}, 120, 60},
      {{50, 50}, 100, 50},
      {{50, 40}, 100, 50},
      {{100, 20}, 200, 100},
  };
  OpenAndPaint();
  for (const Case& c : cases) {
    std::string shown;
    for (int p : c.calls) shown += " " + std::to_string(p);
    SCOPED_TRACE("calls:" + shown);
    // Start each case from a fresh, empty bar.
    XClearWindow(gpDisplay, gaWin);
    gnLastPercent = -1;
    RedrawProgressWindow();
    for (int p : c.calls) DrawProgress(p);
    EXPECT_EQ(gnLastPercent, c.last);
    ExpectBar(Window(), c.columns);
  }
}

TEST_F(ProgressWindowTest, SmallerOrEqualPercentDrawsNothing) {
  OpenAndPaint();
  DrawProgress(50);
  // Wipe the window: whatever a later call paints shows up on the bare background.
  XClearWindow(gpDisplay, gaWin);
  DrawProgress(50);
  DrawProgress(40);
  DrawProgress(-1);
  Image wiped = Window();
  for (int x = 40; x < 260; ++x) {
    for (int y = 15; y < 40; ++y) {
      ASSERT_EQ(Hex(wiped.at(x, y)), Hex(kLightGrey)) << x << "," << y;
    }
  }
  DrawProgress(51);
  ExpectBar(Window(), 102);
}

TEST_F(ProgressWindowTest, ExposureRepaintsBevelIconAndBarAtLastPercent) {
  OpenAndPaint();
  DrawProgress(37);
  // Unmapping and mapping the window makes the server clear it and send exposures.
  XUnmapWindow(gpDisplay, gaWin);
  XMapWindow(gpDisplay, gaWin);
  Image cleared = Window();
  EXPECT_EQ(Hex(cleared.at(100, 27)), Hex(kLightGrey)) << "the server did not clear the window";
  SendEvent(EV_STAGE);
  PumpUntil(EV_STAGE);
  EXPECT_EQ(gnLastPercent, 37);
  Image image = Window();
  ExpectBar(image, 74);
  EXPECT_EQ(Hex(image.at(0, 0)), Hex(kWhite));
  EXPECT_EQ(Hex(image.at(263, 53)), Hex(kBlack));
  int row = 24 + 16;
  for (int x = 0; x < 32; ++x) {
    char key = icon_xpm[row][x];
    EXPECT_EQ(Hex(image.at(11 + x, 27)), Hex(key == 'A' ? kLightGrey : KeyColour(key)));
  }
}

TEST_F(ProgressWindowTest, ExposureByAnotherWindowRepaints) {
  OpenAndPaint();
  DrawProgress(80);
  // Another client's window over the bar, then gone again.
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(probe_, DefaultScreen(probe_));
  ::Window cover = XCreateWindow(probe_, DefaultRootWindow(probe_), 380 + 100, 357 + 10, 120, 30,
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(probe_, cover);
  XSync(probe_, False);
  XDestroyWindow(probe_, cover);
  XSync(probe_, False);
  SendEvent(EV_STAGED);
  PumpUntil(EV_STAGED);
  ExpectBar(Window(), 160);
}

TEST_F(ProgressWindowTest, HideUnmapsAndCloseReleasesTheConnection) {
  OpenAndPaint();
  ::Window window = gaWin;
  HideProgressWindow();
  XSync(gpDisplay, False);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(probe_, window, &attributes));
  EXPECT_EQ(attributes.map_state, IsUnmapped);
  CloseProgressWindow();
  EXPECT_EQ(gpDisplay, nullptr);
  // Closing the connection destroys the window on the server.
  XSync(probe_, False);
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(XQueryTree(probe_, DefaultRootWindow(probe_), &root, &parent, &children, &count));
  for (unsigned int i = 0; i < count; ++i) EXPECT_NE(children[i], window);
  if (children != nullptr) XFree(children);
}

class SmallScreenTest : public XServerTest {
 protected:
  SmallScreenTest() : XServerTest("200x40x24") {}
};

TEST_F(SmallScreenTest, WindowLargerThanTheScreenStartsAtItsTopLeftCorner) {
  OpenAndPaint();
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(probe_, gaWin, &attributes));
  EXPECT_EQ(attributes.x, 0);
  EXPECT_EQ(attributes.y, 0);
  EXPECT_EQ(attributes.width, 264);
  EXPECT_EQ(attributes.height, 54);
}

// The X form of the event queue: client messages to the program's own window, and exposures.
using XEventQueueTest = XServerTest;

TEST_F(XEventQueueTest, ExposureCountAndClientMessageType) {
  OpenAndPaint();
  for (int count : {2, 0}) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xexpose.type = Expose;
    event.xexpose.window = gaWin;
    event.xexpose.width = 10;
    event.xexpose.height = 10;
    event.xexpose.count = count;
    XSendEvent(probe_, gaWin, False, ExposureMask, &event);
  }
  // A client message from another client with odd data words: only its type counts.
  XEvent message;
  memset(&message, 0, sizeof message);
  message.xclient.type = ClientMessage;
  message.xclient.window = gaWin;
  message.xclient.message_type = EV_RUNSETUP;
  message.xclient.format = 32;
  message.xclient.data.l[0] = 99;
  message.xclient.data.l[1] = -7;
  XSendEvent(probe_, gaWin, False, 0, &message);
  XSync(probe_, False);
  EXPECT_EQ(NextEvent(), EV_NONE);
  EXPECT_EQ(NextEvent(), EV_REDRAW);
  EXPECT_EQ(NextEvent(), EV_RUNSETUP);
}

TEST_F(XEventQueueTest, SentEventsComeBackInOrderThroughTheServer) {
  OpenAndPaint();
  const std::vector<int> codes = {EV_STAGE, EV_STAGED, EV_RUNSETUP, EV_FINISH, EV_NONE, 9};
  for (int code : codes) SendEvent(code);
  for (int code : codes) {
    EXPECT_EQ(NextEvent(), code);
  }
  // The list form stays unused.
  EXPECT_EQ(m_pEventList, nullptr);
}

TEST_F(XEventQueueTest, OtherEventsGiveNone) {
  OpenAndPaint();
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xmap.type = MapNotify;
  event.xmap.window = gaWin;
  event.xmap.event = gaWin;
  XSendEvent(probe_, gaWin, False, 0, &event);
  XSync(probe_, False);
  EXPECT_EQ(NextEvent(), EV_NONE);
}

// ConvertXpm against the server: the pixmap's pixels and the mask's bits.
using ConvertXpmTest = XServerTest;

TEST_F(ConvertXpmTest, BuiltInIconMaskIsExactlyItsOpaquePixels) {
  Pixmap pixmap = 0, mask = 0;
  int width = 0, height = 0;
  ConvertXpm(probe_, icon_xpm, &pixmap, &mask, &width, &height);
  ASSERT_EQ(width, 32);
  ASSERT_EQ(height, 32);
  ASSERT_NE(pixmap, 0u);
  ASSERT_NE(mask, 0u);
  XImage* bits = XGetImage(probe_, mask, 0, 0, 32, 32, 1, XYPixmap);
  ASSERT_NE(bits, nullptr);
  Image colours(probe_, pixmap, 32, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      char key = icon_xpm[24 + y][x];
      EXPECT_EQ(XGetPixel(bits, x, y), key == 'A' ? 0u : 1u) << x << "," << y;
      EXPECT_EQ(Hex(colours.at(x, y)), Hex(key == 'A' ? kBlack : KeyColour(key)))
          << x << "," << y;
    }
  }
  XDestroyImage(bits);
  XFreePixmap(probe_, pixmap);
  XFreePixmap(probe_, mask);
}

TEST_F(ConvertXpmTest, PictureWithoutTransparentKeyHasNoMask) {
  const char* const lines[] = {"3 2 2 2", "ab c red", "cd c #0000FF", "abcdab", "cdcdab"};
  Pixmap pixmap = 0, mask = 1;
  int width = 0, height = 0;
  ConvertXpm(probe_, lines, &pixmap, &mask, &width, &height);
  EXPECT_EQ(mask, 0u);
  ASSERT_NE(pixmap, 0u);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  Image image(probe_, pixmap, 3, 2);
  const unsigned long want[2][3] = {{0xFF0000, 0x0000FF, 0xFF0000}, {0x0000FF, 0x0000FF, 0xFF0000}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Hex(image.at(x, y)), Hex(want[y][x]));
  }
  XFreePixmap(probe_, pixmap);
}

TEST_F(ConvertXpmTest, NoneAndUndefinedKeysAreMaskedOut) {
  const char* const lines[] = {"4 1 3 1", "a c none", "b c NONE", "c c white", "abcd"};
  Pixmap pixmap = 0, mask = 0;
  int width = 0, height = 0;
  ConvertXpm(probe_, lines, &pixmap, &mask, &width, &height);
  ASSERT_NE(mask, 0u);
  XImage* bits = XGetImage(probe_, mask, 0, 0, 4, 1, 1, XYPixmap);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(XGetPixel(bits, 0, 0), 0u);
  EXPECT_EQ(XGetPixel(bits, 1, 0), 0u);
  EXPECT_EQ(XGetPixel(bits, 2, 0), 1u);
  EXPECT_EQ(XGetPixel(bits, 3, 0), 0u);
  XDestroyImage(bits);
  Image image(probe_, pixmap, 4, 1);
  EXPECT_EQ(Hex(image.at(2, 0)), Hex(kWhite));
  EXPECT_EQ(Hex(image.at(3, 0)), Hex(kBlack));
  XFreePixmap(probe_, pixmap);
  XFreePixmap(probe_, mask);
}

TEST_F(ConvertXpmTest, UnknownColourNameIsDrawnBlackButStaysOpaque) {
  const char* const lines[] = {"2 1 2 1", "a c no-such-colour", "b c white", "ab"};
  Pixmap pixmap = 0, mask = 1;
  int width = 0, height = 0;
  ConvertXpm(probe_, lines, &pixmap, &mask, &width, &height);
  EXPECT_EQ(mask, 0u);
  Image image(probe_, pixmap, 2, 1);
  EXPECT_EQ(Hex(image.at(0, 0)), Hex(kBlack));
  EXPECT_EQ(Hex(image.at(1, 0)), Hex(kWhite));
  XFreePixmap(probe_, pixmap);
}

TEST_F(ConvertXpmTest, UnreadableTextGivesNothing) {
  const char* const lines[] = {"x y", nullptr};
  Pixmap pixmap = 1, mask = 1;
  int width = 5, height = 5;
  ConvertXpm(probe_, lines, &pixmap, &mask, &width, &height);
  EXPECT_EQ(pixmap, 0u);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
}

// The font path probe.
using FontPathTest = XServerTest;

TEST_F(FontPathTest, RejectedEntriesAreDroppedAndTheRestKeepTheirOrder) {
  const std::vector<std::string> initial = FontPath(probe_);
  ASSERT_GE(initial.size(), 1u);
  TempDir tmp;
  struct Case {
    const char* what;
    std::vector<int> layout;  // >= 0: that entry of the initial path; -1 .. -3: a font dir
    std::vector<int> gone;    // font dirs removed before the probe
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"second of three", {0, -1, -2}, {-1}, {0, -2}},
      {"first", {-1, 0, -2}, {-1}, {0, -2}},
      {"last", {0, -2, -1}, {-1}, {0, -2}},
      {"two of four", {-1, 0, -2, -3}, {-1, -3}, {0, -2}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dirs[4];
    for (int i = 1; i <= 3; ++i) {
      dirs[i] = MakeFontDir(tmp, "fonts" + std::to_string(round) + "_" + std::to_string(i));
    }
    ++round;
    auto entry = [&](int e) { return e >= 0 ? initial[static_cast<size_t>(e)] : dirs[-e]; };
    std::vector<std::string> path, kept;
    for (int e : c.layout) path.push_back(entry(e));
    for (int e : c.kept) kept.push_back(entry(e));
    ASSERT_TRUE(SetFontPath(probe_, path));
    for (int e : c.gone) mxtest::RemoveTree(dirs[-e]);
    ASSERT_FALSE(SetFontPath(probe_, path)) << "the server still takes a removed directory";
    ASSERT_EQ(FontPath(probe_), path);

    EXPECT_EQ(check_fontpath(probe_), 1);
    EXPECT_EQ(FontPath(probe_), kept);
  }
  ASSERT_TRUE(SetFontPath(probe_, initial));
}

TEST_F(FontPathTest, AcceptedPathStaysAsItIs) {
  TempDir tmp;
  std::vector<std::string> path = FontPath(probe_);
  path.insert(path.begin() + 1, MakeFontDir(tmp, "extra"));
  ASSERT_TRUE(SetFontPath(probe_, path));
  EXPECT_EQ(check_fontpath(probe_), 0);
  EXPECT_EQ(FontPath(probe_), path);
}

TEST_F(FontPathTest, NullDisplayAndTheErrorHandlerIsRestored) {
  EXPECT_EQ(check_fontpath(nullptr), 0);
  XErrorHandler before = XSetErrorHandler(RecordError);
  check_fontpath(probe_);
  EXPECT_EQ(XSetErrorHandler(before), RecordError);
  // The probe's own handler only notes that an error came.
  b_xerror = 0;
  EXPECT_EQ(NewErrorHandler(probe_, nullptr), 0);
  EXPECT_EQ(b_xerror, 1);
}

TEST_F(FontPathTest, OpeningTheWindowPrunesTheServerPath) {
  TempDir tmp;
  const std::vector<std::string> initial = FontPath(probe_);
  std::vector<std::string> path = initial;
  std::string doomed = MakeFontDir(tmp, "doomed");
  path.push_back(doomed);
  ASSERT_TRUE(SetFontPath(probe_, path));
  mxtest::RemoveTree(doomed);
  OpenAndPaint();
  // The pruned path stays on the server for its other clients.
  EXPECT_EQ(FontPath(probe_), initial);
}

// The two fatal failures of opening the window.
TEST(ProgressWindowFailureTest, NoXServer) {
  const char* absent = ":4711";
  struct stat st;
  ASSERT_NE(stat("/tmp/.X11-unix/X4711", &st), 0) << "display 4711 exists here";
  ChildResult result = RunInChild([&] {
    MX_ResetProgress();
    gpProgramName = "./setup.bin";
    setenv("DISPLAY", absent, 1);
    OpenProgressWindow();
  });
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "./setup.bin: cannot connect to X server :4711\n");
}

TEST(ProgressWindowFailureTest, ServerWithoutThe9x15Font) {
  XvfbServer bare("640x480x24", {"-fp", "built-ins"});
  ASSERT_TRUE(bare.ok());
  // The server is real and answers; it only lacks the font.
  Display* check = XOpenDisplay(bare.display().c_str());
  ASSERT_NE(check, nullptr);
  XFontStruct* font = XLoadQueryFont(check, "9x15");
  EXPECT_EQ(font, nullptr);
  if (font != nullptr) XFreeFont(check, font);
  XCloseDisplay(check);

  std::string name = bare.display();
  ChildResult result = RunInChild([&] {
    MX_ResetProgress();
    gpProgramName = "setup";
    display_name = name.c_str();
    OpenProgressWindow();
  });
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "setup: Cannot open 9x15 font\n");
}

}  // namespace
