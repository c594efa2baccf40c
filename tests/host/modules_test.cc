/*
 * The loading path, end to end, with the test plug-in: dlopen, the
 * constructor's registration, load, unload, the destructor; and the loader's
 * refusals.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "host_test.h"

using Modules = HostTest;

// Loads real shared objects through the host's loader and checks the module names, interfaces, CLI
// commands and log after loading, refusal and unloading. The good plug-in sits in the test folder
// and its faulty variants in the "bad" folder below it. A refused load returns -1 and explains
// itself in the error string. Loaded modules belong to the host and not to the test, so a test
// that loads one also unloads it before it ends.
static std::string testplug_path()
{
	return std::string(OZRA_TEST_MODULES_DIR) + "/testplug.so";
}

// The variants have a folder of their own, so loading the parent folder finds testplug alone;
// FolderLoadsItsPlugInsInNameOrder relies on that.
static std::string bad_path(const char *name)
{
	return std::string(OZRA_TEST_MODULES_DIR) + "/bad/" + name + ".so";
}

TEST_F(Modules, LoadAndUnloadRunTheWholePath)
{
	LogCapture log;
	std::string error;

	ASSERT_EQ(ozra_host::load_module(testplug_path(), &error), 0) << error;
	EXPECT_EQ(log.count(__OZRA_LOG_NOTICE, "testplug: constructor"), 1u);
	EXPECT_EQ(ozra_host::loaded_module_names(), std::vector<std::string>{"testplug"});

	ozra_device_interface *iface = ozra_host::find_interface("TEST");
	ASSERT_NE(iface, nullptr);
	EXPECT_EQ(iface->type, OZRA_DEVICE_TYPE_CAMERA);
	EXPECT_EQ(ozra_host::interfaces(), std::vector<ozra_device_interface *>{iface});
	EXPECT_EQ(ozra_host::cli_commands().size(), 3u);
	EXPECT_EQ(ozra_host::run_cli_capture("test echo loaded"), "loaded\n");

	ozra_host::unload_all_modules();
	EXPECT_EQ(log.count(__OZRA_LOG_NOTICE, "testplug: destructor"), 1u);
	EXPECT_TRUE(ozra_host::loaded_module_names().empty());
	EXPECT_EQ(ozra_host::find_interface("TEST"), nullptr);
	EXPECT_TRUE(ozra_host::cli_commands().empty());
	// The host warns when it has to remove registrations itself, as WhatUnloadLeavesIsRemoved
	// shows. No such warning means the plug-in took back its own.
	EXPECT_EQ(log.count(__OZRA_LOG_WARNING, "left"), 0u) << "unload cleaned up after itself";
}

TEST_F(Modules, LoadAgainAfterUnload)
{
	std::string error;

	// A name or registration left over from one round would make the next load fail as already
	// loaded or leave stale entries behind.
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(ozra_host::load_module(testplug_path(), &error), 0) << error;
		EXPECT_NE(ozra_host::find_interface("TEST"), nullptr);
		ozra_host::unload_all_modules();
	}
}

TEST_F(Modules, LoaderRefusals)
{
	// The rows fail at different points: a digest that does not match, a library that never
	// registers a descriptor, and a load that returns -1. Whatever was registered up to that point
	// must be gone again.
	static const struct {
		const char *file;
		const char *reason;
		const char *iface; /* must not stay registered */
	} cases[] = {
		{"testplug_badsum", "build option digest differs", "TEST_BADSUM"},
		{"testplug_nodesc", "registered no module descriptor", "TEST"},
		{"testplug_loadfails", "failed to load (result -1)", "TEST_LOADFAILS"},
	};

	for (const auto &c : cases) {
		LogCapture log;
		std::string error;

		EXPECT_EQ(ozra_host::load_module(bad_path(c.file), &error), -1) << c.file;
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
		// Searching backwards from position 0 can match only at the start, so this is a prefix
		// test.
		EXPECT_EQ(error.rfind(bad_path(c.file), 0), 0u) << "the error names the file: " << error;
		EXPECT_EQ(ozra_host::find_interface(c.iface), nullptr) << c.file;
		EXPECT_TRUE(ozra_host::loaded_module_names().empty()) << c.file;
		EXPECT_TRUE(ozra_host::cli_commands().empty()) << c.file;
		EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "Cannot load"), 1u) << c.file;
	}
}

TEST_F(Modules, SecondCopyAndSecondNameAreRefused)
{
	LogCapture log;
	std::string error;

	ASSERT_EQ(ozra_host::load_module(testplug_path(), &error), 0) << error;
	// The same file is refused as already loaded. The variant below is another file that carries
	// the name testplug, so it is refused by module name.
	EXPECT_EQ(ozra_host::load_module(testplug_path(), &error), -1);
	EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
	EXPECT_EQ(ozra_host::load_module(bad_path("testplug_dupname"), &error), -1);
	EXPECT_NE(error.find("a module named 'testplug' is already loaded"), std::string::npos) << error;
	EXPECT_EQ(ozra_host::find_interface("TEST_DUP"), nullptr);
	EXPECT_EQ(ozra_host::loaded_module_names().size(), 1u);
	ozra_host::unload_all_modules();
}

TEST_F(Modules, WhatUnloadLeavesIsRemoved)
{
	LogCapture log;
	std::string error;

	// This plug-in loads without error; what it does wrong shows only at unload, when the host
	// must drop the four registrations that would outlive it.
	ASSERT_EQ(ozra_host::load_module(bad_path("testplug_leaky"), &error), 0) << error;
	EXPECT_NE(ozra_host::find_interface("TEST_LEAKY"), nullptr);
	ozra_host::unload_all_modules();
	EXPECT_EQ(ozra_host::find_interface("TEST_LEAKY"), nullptr);
	EXPECT_TRUE(ozra_host::cli_commands().empty());
	EXPECT_EQ(log.count(__OZRA_LOG_WARNING, "left 4 registrations after unload"), 1u);
}

TEST_F(Modules, FolderLoadsItsPlugInsInNameOrder)
{
	std::string error;

	EXPECT_EQ(ozra_host::load_modules_dir(OZRA_TEST_MODULES_DIR, &error), 0) << error;
	EXPECT_EQ(ozra_host::loaded_module_names(), std::vector<std::string>{"testplug"});
	ozra_host::unload_all_modules();

	LogCapture log;
	// A failure does not stop the folder: badsum fails first, dupname and leaky then load, and
	// nodesc, which sorts after them, is still tried and named in the error. The result is -1
	// although two modules are now loaded.
	EXPECT_EQ(ozra_host::load_modules_dir(std::string(OZRA_TEST_MODULES_DIR) + "/bad", &error), -1);
	EXPECT_NE(error.find("testplug_badsum.so"), std::string::npos) << error;
	EXPECT_NE(error.find("testplug_nodesc.so"), std::string::npos) << error;
	EXPECT_EQ(ozra_host::loaded_module_names(),
		(std::vector<std::string>{"testplug", "testplug_leaky"}))
		<< "dupname loads first, under the name testplug";
	// The failed result does not undo the loads that worked, so they still have to be unloaded.
	ozra_host::unload_all_modules();
}

TEST_F(Modules, MissingFilesAndFolders)
{
	LogCapture log;
	std::string error;

	EXPECT_EQ(ozra_host::load_module("/nonexistent/plug.so", &error), -1);
	EXPECT_NE(error.find("/nonexistent/plug.so"), std::string::npos);
	EXPECT_EQ(ozra_host::load_modules_dir("/nonexistent", &error), -1);
}

TEST_F(Modules, RegistrationOutsideTheLoaderIsIgnored)
{
	LogCapture log;
	ozra_module_info info = {};

	info.name = "stray";
	// No load is in progress, so the descriptor is not taken and its self stays null. The
	// unregister at the end must cope with a descriptor that was never accepted.
	ozra_module_register(&info);
	EXPECT_EQ(info.self, nullptr);
	EXPECT_TRUE(ozra_host::loaded_module_names().empty());
	EXPECT_EQ(log.count(__OZRA_LOG_WARNING, "outside the module loader"), 1u);
	ozra_module_unregister(&info);
}

/* A program may exit with plug-ins still loaded: their destructors then run after the host's own
   static objects, and must find the registries still there. */
TEST_F(Modules, ExitWithModulesLoadedIsClean)
{
	// The exit happens in a child so that the test program survives it and can read how it ended.
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		std::string error;
		if (ozra_host::load_module(testplug_path(), &error) != 0) {
			// Status 3 marks a failed load, and _exit skips the static destructors, so this case
			// is not confused with trouble during a normal exit.
			_exit(3);
		}
		exit(0); /* static destructors and the plug-in's destructor run here */
	}

	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// A crash in a late destructor ends the child by a signal, and the exit status has a meaning
	// only when it exited normally.
	ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0);
}
