/*
 * The file names that --snapshots-dir makes from discovery item names.
 * Item names come from file names found on disk, so whatever they hold,
 * the result must stay one harmless component inside the folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "program.h"

namespace {

TEST(SnapshotName, StaysOneComponentInsideTheFolder)
{
	struct Case {
		const char *item_name;
		const char *file_name;
	};
	const Case cases[] = {
		{"parking", "parking"},
		{"Test clip", "Test_clip"},
		{"front-door_2.mov", "front-door_2.mov"},
		{"../../etc/passwd", "_.._etc_passwd"},
		{"/etc/passwd", "_etc_passwd"},
		{"..", ""},
		{".", ""},
		{"...hidden", "hidden"},
		{"a\\b", "a_b"},
		{"tab\there", "tab_here"},
		{"caf\xc3\xa9", "caf__"},
		{"", ""},
	};

	for (const Case &c : cases) {
		EXPECT_EQ(ozra_program::snapshot_file_name(c.item_name), c.file_name) << c.item_name;
	}
}

TEST(SnapshotName, LongNamesAreCut)
{
	std::string name = ozra_program::snapshot_file_name(std::string(1000, 'x'));

	EXPECT_EQ(name, std::string(200, 'x'));
}

} // namespace
