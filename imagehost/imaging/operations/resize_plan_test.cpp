/*
 * Checks PlanResize against a table of pictures and requests covering each fit, gravities,
 * enlarge, one-sided and missing sizes and quarter turns. Further tests check focus placement,
 * when smart takes over the cut, and GravityBeforeTurning's mapping through rotation and flip.
 */
#include "imagehost/imaging/operations/resize_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace NImageHost {
namespace {

// One row: a picture and the request fields that matter, then every field of the plan expected.
struct SPlanCase {
  std::string name;
  SSize picture;
  std::optional<int> width;
  std::optional<int> height;
  // Empty leaves PlanResize's default, a cover.
  std::optional<EFit> fit;
  EGravity gravity;
  bool enlarge;
  // Degrees clockwise; 90 and 270 swap the box's sides.
  int rotate;
  // cut and scaled are in the picture's frame before rotation, and canvas and the offsets in the
  // answer's.
  SRect cut;
  SSize scaled;
  SSize canvas;
  std::uint64_t offsetX;
  std::uint64_t offsetY;
};

// Each row is checked on every field of the plan, so a row states the whole expected geometry.
TEST(ResizePlanTest, FitGravityAndEnlargeGiveTheCutTheSizeAndThePlacement) {
  const auto c = EGravity::kCentre;
  // The small enlarged cover works like this: scale max(2, 4) = 4, cut 100 / 4 = 25 square, x (50
  // - 25) / 2 = 12 with integer halving. In the quarter-turned cover, the box 100x50 becomes
  // 50x100, scale is 0.5, and the cut is 100x200 at x 150. In the 270 width-only row, 100 becomes
  // the box's height, so 400x200 scales by 0.5 to 200x100 and turns to a 100x200 canvas. In the
  // turned pad, 100x50 turns to 50x100 and north centres it across: offsetX 25.
  const std::vector<SPlanCase> cases = {
      {"wide cover, centre",
       {400, 200},
       100,
       100,
       {},
       c,
       true,
       0,
       {100, 0, 200, 200},
       {100, 100},
       {100, 100},
       0,
       0},
      {"wide cover, west",
       {400, 200},
       100,
       100,
       {},
       EGravity::kWest,
       true,
       0,
       {0, 0, 200, 200},
       {100, 100},
       {100, 100},
       0,
       0},
      {"wide cover, south-east",
       {400, 200},
       100,
       100,
       {},
       EGravity::kSouthEast,
       true,
       0,
       {200, 0, 200, 200},
       {100, 100},
       {100, 100},
       0,
       0},
      {"tall cover, north",
       {200, 400},
       100,
       100,
       {},
       EGravity::kNorth,
       true,
       0,
       {0, 0, 200, 200},
       {100, 100},
       {100, 100},
       0,
       0},
      {"tall cover, south",
       {200, 400},
       100,
       100,
       {},
       EGravity::kSouth,
       true,
       0,
       {0, 200, 200, 200},
       {100, 100},
       {100, 100},
       0,
       0},
      {"square cover into a wide box",
       {300, 300},
       300,
       100,
       {},
       c,
       true,
       0,
       {0, 100, 300, 100},
       {300, 100},
       {300, 100},
       0,
       0},
      {"wide contain",
       {400, 200},
       100,
       100,
       EFit::kContain,
       c,
       true,
       0,
       {0, 0, 400, 200},
       {100, 50},
       {100, 50},
       0,
       0},
      {"tall contain",
       {200, 400},
       100,
       100,
       EFit::kContain,
       c,
       true,
       0,
       {0, 0, 200, 400},
       {50, 100},
       {50, 100},
       0,
       0},
      {"wide pad, centre",
       {400, 200},
       100,
       100,
       EFit::kPad,
       c,
       true,
       0,
       {0, 0, 400, 200},
       {100, 50},
       {100, 100},
       0,
       25},
      {"wide pad, south",
       {400, 200},
       100,
       100,
       EFit::kPad,
       EGravity::kSouth,
       true,
       0,
       {0, 0, 400, 200},
       {100, 50},
       {100, 100},
       0,
       50},
      {"tall pad, east",
       {200, 400},
       100,
       100,
       EFit::kPad,
       EGravity::kEast,
       true,
       0,
       {0, 0, 200, 400},
       {50, 100},
       {100, 100},
       50,
       0},
      {"fill stretches",
       {400, 200},
       100,
       100,
       EFit::kFill,
       c,
       true,
       0,
       {0, 0, 400, 200},
       {100, 100},
       {100, 100},
       0,
       0},
      {"small cover, enlarged",
       {50, 25},
       100,
       100,
       {},
       c,
       true,
       0,
       {12, 0, 25, 25},
       {100, 100},
       {100, 100},
       0,
       0},
      {"small cover, not enlarged: the box's shape",
       {50, 25},
       100,
       100,
       {},
       c,
       false,
       0,
       {12, 0, 25, 25},
       {25, 25},
       {25, 25},
       0,
       0},
      {"small contain, not enlarged",
       {50, 25},
       100,
       100,
       EFit::kContain,
       c,
       false,
       0,
       {0, 0, 50, 25},
       {50, 25},
       {50, 25},
       0,
       0},
      {"small pad, not enlarged: the canvas stays",
       {50, 25},
       100,
       100,
       EFit::kPad,
       c,
       false,
       0,
       {0, 0, 50, 25},
       {50, 25},
       {100, 100},
       25,
       37},
      {"small fill, not enlarged",
       {50, 25},
       100,
       10,
       EFit::kFill,
       c,
       false,
       0,
       {0, 0, 50, 25},
       {50, 10},
       {50, 10},
       0,
       0},
      {"width only",
       {400, 200},
       100,
       {},
       {},
       c,
       true,
       0,
       {0, 0, 400, 200},
       {100, 50},
       {100, 50},
       0,
       0},
      {"height only",
       {400, 200},
       {},
       50,
       {},
       c,
       true,
       0,
       {0, 0, 400, 200},
       {100, 50},
       {100, 50},
       0,
       0},
      {"width only, enlarged",
       {400, 200},
       800,
       {},
       {},
       c,
       true,
       0,
       {0, 0, 400, 200},
       {800, 400},
       {800, 400},
       0,
       0},
      {"width only, not enlarged",
       {400, 200},
       800,
       {},
       {},
       c,
       false,
       0,
       {0, 0, 400, 200},
       {400, 200},
       {400, 200},
       0,
       0},
      {"no size",
       {400, 200},
       {},
       {},
       {},
       c,
       true,
       0,
       {0, 0, 400, 200},
       {400, 200},
       {400, 200},
       0,
       0},
      {"a one-pixel side never rounds to nothing",
       {4000, 2},
       100,
       {},
       {},
       c,
       true,
       0,
       {0, 0, 4000, 2},
       {100, 1},
       {100, 1},
       0,
       0},
      // The answer's sides are after the quarter turn: a 100x50 answer of a
      // wide picture turned is cut tall before it turns.
      {"cover, turned a quarter",
       {400, 200},
       100,
       50,
       {},
       c,
       true,
       90,
       {150, 0, 100, 200},
       {50, 100},
       {100, 50},
       0,
       0},
      {"width only, turned a quarter",
       {400, 200},
       100,
       {},
       {},
       c,
       true,
       270,
       {0, 0, 400, 200},
       {200, 100},
       {100, 200},
       0,
       0},
      {"pad, turned a quarter",
       {400, 200},
       100,
       100,
       EFit::kPad,
       EGravity::kNorth,
       true,
       90,
       {0, 0, 400, 200},
       {100, 50},
       {100, 100},
       25,
       0},
  };
  for (const SPlanCase& test : cases) {
    // Names the row in any failure below it.
    SCOPED_TRACE(test.name);
    // Built fresh for each row, so fields not set here keep SImageRequest's defaults.
    SImageRequest request;
    request.width = test.width;
    request.height = test.height;
    request.fit = test.fit;
    request.gravity = test.gravity;
    request.enlarge = test.enlarge;
    request.rotate = test.rotate;
    // The focal point is unused: no row asks for gravity focus.
    const SResizePlan plan = PlanResize(test.picture, request, 0, 0);
    EXPECT_EQ(plan.cut.x, test.cut.x);
    EXPECT_EQ(plan.cut.y, test.cut.y);
    EXPECT_EQ(plan.cut.width, test.cut.width);
    EXPECT_EQ(plan.cut.height, test.cut.height);
    EXPECT_EQ(plan.scaled.width, test.scaled.width);
    EXPECT_EQ(plan.scaled.height, test.scaled.height);
    EXPECT_EQ(plan.canvas.width, test.canvas.width);
    EXPECT_EQ(plan.canvas.height, test.canvas.height);
    EXPECT_EQ(plan.offsetX, test.offsetX);
    EXPECT_EQ(plan.offsetY, test.offsetY);
    // No row asks for smart, so none may leave the cut to the pixels.
    EXPECT_FALSE(plan.cutBySmart);
  }
}

// A 400x200 picture in a 100x100 cover keeps a 200x200 cut with 200 of room across and none down.
TEST(ResizePlanTest, FocusCentresTheCutOnThePointAsFarAsThePictureAllows) {
  SImageRequest request;
  request.width = 100;
  request.height = 100;
  request.gravity = EGravity::kFocus;
  struct SCase {
    double x;
    double y;
    std::uint64_t cutX;
  };
  for (const SCase& test :
       {SCase{120, 100, 20}, SCase{350, 100, 200}, SCase{10, 100, 0}, SCase{200, 0, 100}}) {
    SCOPED_TRACE(test.x);
    const SResizePlan plan = PlanResize({400, 200}, request, test.x, test.y);
    EXPECT_EQ(plan.cut.x, test.cutX);
    EXPECT_EQ(plan.cut.y, 0u);
    EXPECT_EQ(plan.cut.width, 200u);
  }
}

TEST(ResizePlanTest, SmartLeavesThePositionToThePixelsOnlyWhereThereIsRoomToMove) {
  SImageRequest request;
  request.width = 100;
  request.height = 100;
  request.gravity = EGravity::kSmart;
  // The 200x200 cut has 200 of room across, so smart decides.
  EXPECT_TRUE(PlanResize({400, 200}, request, 0, 0).cutBySmart);
  // A square picture's 300x300 cut fills it, with no room either way.
  EXPECT_FALSE(PlanResize({300, 300}, request, 0, 0).cutBySmart);
}

TEST(ResizePlanTest, GravityIsNamedInTheAnswersFrame) {
  struct SCase {
    EGravity answer;
    int rotate;
    EFlip flip;
    EGravity picture;
  };
  // A clockwise quarter turn brings the picture's left edge to the top.
  const std::vector<SCase> cases = {
      {EGravity::kNorth, 0, EFlip::kNone, EGravity::kNorth},
      {EGravity::kNorth, 90, EFlip::kNone, EGravity::kWest},
      {EGravity::kNorth, 180, EFlip::kNone, EGravity::kSouth},
      {EGravity::kNorth, 270, EFlip::kNone, EGravity::kEast},
      {EGravity::kNorthEast, 90, EFlip::kNone, EGravity::kNorthWest},
      {EGravity::kEast, 0, EFlip::kHorizontal, EGravity::kWest},
      {EGravity::kNorthEast, 0, EFlip::kVertical, EGravity::kSouthEast},
      {EGravity::kNorthEast, 0, EFlip::kBoth, EGravity::kSouthWest},
      {EGravity::kEast, 90, EFlip::kHorizontal, EGravity::kSouth},
      {EGravity::kSmart, 90, EFlip::kBoth, EGravity::kSmart},
      {EGravity::kCentre, 270, EFlip::kVertical, EGravity::kCentre},
  };
  for (const SCase& test : cases) {
    SCOPED_TRACE(test.rotate);
    // Each expectation is the gravity the picture must be cut by before it turns and flips.
    EXPECT_EQ(GravityBeforeTurning(test.answer, test.rotate, test.flip), test.picture);
  }
}

}  // namespace
}  // namespace NImageHost
