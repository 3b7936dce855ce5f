// The video's commit against another process that moves names in the target's folder at the same moment, on
// each road the video may take: whatever the interleaving, no file of the user's is removed but the one at
// the target's name, none is left under a writer's name, a write that succeeds has its video at the target
// and one that fails says where the video is; a second write into the folder afterwards (its sweep) takes
// nothing of the user's either. A few rounds by default; VELMORA_FULL_RACERS=1 runs 3,000 rounds of each
// racer and prints the tally (TMPDIR chooses the file system; VELMORA_RACER_NO_WATCH=1 plays a writer that
// has no inotify watch).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velmora/outside/private_folder.h"
#include "velmora/outside/video_target.h"
#include "velmora/support/name_racer.h"
#include "velmora/support/outcome.h"

namespace velmora {
namespace {

using detail::TemporaryRoad;
using testing::Racer;

struct RoadScope {
  explicit RoadScope(TemporaryRoad road) { detail::force_temporary_road(road); }
  ~RoadScope() { detail::force_temporary_road(TemporaryRoad::any); }
};

TEST(VideoTargetRacers, NamesMovedDuringTheCommitNeverCostAFileNorLeaveOneUnderATemporarysName) {
  const int rounds = testing::racer_rounds(60, 3000);
  const std::pair<TemporaryRoad, const char*> roads[] = {{TemporaryRoad::any, "unnamed"},
                                                          {TemporaryRoad::unnamed_through_proc, "unnamed via /proc"},
                                                          {TemporaryRoad::named, "named"}};
  if (std::getenv("VELMORA_RACER_NO_WATCH")) {
    detail::set_folder_hook([](detail::FolderStep step, int, const std::string&) {
      return step == detail::FolderStep::watching ? EMFILE : 0;
    });
  }
  for (const auto& [road, road_name] : roads) {
    const RoadScope scope(road);
    for (const Racer r : {Racer::target_and_file, Racer::target_and_link, Racer::target_and_folder,
                          Racer::temporary_and_decoy, Racer::names_taken, Racer::folder_emptied,
                          Racer::empty_folder}) {
      if (!testing::racer_chosen(r)) continue;
      SCOPED_TRACE(std::string(road_name) + ", " + testing::racer_name(r));
      testing::RaceTally tally;
      for (int round = 0; round < rounds; ++round) {
        testing::RaceScene s(r);
        ino_t video = 0;
        testing::Outcome got;
        {
          std::optional<testing::NameRacer> racer;
          got = testing::attempt([&] {
            detail::VideoTarget target(s.talk);
            struct stat st {};
            ASSERT_EQ(::fstat(target.fd(), &st), 0);
            video = st.st_ino;
            ASSERT_EQ(::write(target.fd(), "a video", 7), 7);
            racer.emplace(s, r);
            target.commit();
          });
        }
        if (!got.kind.empty()) {
          ASSERT_EQ(got.kind, "Failed") << got.message << ": " << got.detail;
        }
        const testing::Outcome second = testing::attempt([&] {
          detail::VideoTarget target((s.dir.path() / "second.mp4").string());
          ASSERT_EQ(::write(target.fd(), "a video", 7), 7);
          target.commit();
        });
        EXPECT_EQ(second.kind, "") << second.detail;
        tally.add(s, r, got.kind.empty(), video, got.detail);
      }
      tally.expect_no_fault(road_name, r);
    }
  }
  detail::set_folder_hook({});
}

}  // namespace
}  // namespace velmora
