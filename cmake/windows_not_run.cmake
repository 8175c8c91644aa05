# The tests the Windows build leaves out, each with its reason. Included at the end of
# CMakeLists.txt, once every target exists.

# vq_windows_not_run: test files left out of the Windows test binaries, each with its reason;
# scripts/test-windows names every test in them as not run under Wine.
set(vq_windows_not_run
  tests/browser/capture/chromium_capture_test.cpp "needs chromium"
  tests/browser/devtools/chromium_launch_test.cpp "needs chromium"
  tests/browser/chromium_observer_test.cpp "needs chromium"
  tests/browser/capture/page_script_test.cpp "needs chromium"
  tests/cli/golden_terminal_test.cpp
    "runs the executable on a pseudo-terminal and with POSIX descriptors (/dev/full)"
  tests/cli/completions_test.cpp "runs the completion scripts in bash, zsh, fish and elvish"
  tests/cli/cmds/session_cmds_test.cpp
    "follows inspect and the recorded shell with POSIX process calls and bash"
  tests/recorder/launch_test.cpp "its stand-in daemon is an sh script that reads /proc"
  tests/observers/workspace_index_test.cpp
    "makes symbolic links and FIFOs, which mingw's C++ library and Wine do not")

# vq_windows_not_run_tests: single tests left out of a Windows test binary (by a negative
# GTEST_FILTER): component, test name and reason, in threes.
set(vq_windows_not_run_tests
  cli HttpsRelease.AStandaloneUpdateOverHttpsInstallsAndRunsTheNewRelease
    "its new release is an sh script, packed by the system's tar"
  start ArchiveTest.HostileEntriesStayInsideTheTarget
    "mingw's C++ library makes and reads no symbolic links"
  start ArchiveTest.NothingIsWrittenThroughALinkOfAnEarlierEntry
    "mingw's C++ library makes no symbolic links, so the archive's link is never there to refuse"
  start ArchiveTest.LinksLeadingOutOfTheSingleTopFolderAreDropped
    "mingw's C++ library reads no symbolic links"
  start CopyDir.SkipsGitAndLinksThatLeaveTheSource "mingw's C++ library makes no symbolic links"
  start JudgeWorkspace.LinksAreToldAndNotWalkedOnTheSeam
    "its tree holds real symbolic links, which mingw's C++ library cannot make"
  start PrepareTest.ALinkThatAppearsAfterTheFirstLookIsNeverFilledThrough
    "mingw's C++ library makes no symbolic links"
  start PrepareTest.AClonesLinksThatLeadOutOfTheWorkspaceAreDropped
    "its repository holds symbolic links, which mingw's C++ library cannot make"
  # The git test server runs on the Linux side (vq-git-peer), reached over loopback.
  git PushTest.PushesTheFinalWorkspaceAndThenFindsItUpToDate
    "its workspace holds a symbolic link, which mingw's C++ library cannot make"
  git GitPeer.AServerOfThePeerAnswersAsOneOfThisProcess
    "runs the git test server's peer in the test itself, and git http-backend runs on Linux alone"
  session BackendDouble.StandsInFrontOfTheGitServer
    "lists the fork with the git program over HTTP, and the git for Windows built here has no HTTP transport"
  session PathsTest.AbsoluteDirResolvesWhatExistsAndJoinsWhatDoesNot
    "mingw's C++ library makes no symbolic links"
  session PathsTest.ListSessionsOldestFirstThenByName
    "mingw's C++ library cannot set a folder's modification time"
  git FailingAdd.SkippedFilesAreToleratedAFailedIndexWriteIsNot
    "its stand-in git is an sh script"
  git ShadowTest.ASpecialFileAtATrackedPathDoesNotStopTheSnapshot "makes FIFOs, which Windows has not"
  git FinalCommitTest.ASpecialFileAtATrackedPathCountsAsDeletedAndIsNeverRead
    "makes FIFOs, which Windows has not"
  git FinalCommitTest.InclusionRules "mingw's C++ library makes no symbolic links"
  platform ShellQuote.EveryWordReachesEachPosixShellUnchanged "needs sh, bash and zsh"
  observers WatcherTest.ChangesOnARealWorkspace
    "Wine's change notices miss most files written in a folder made while it watches"
  observers InstalledHooksRun.Cursor "Wine's powershell.exe is a stub that runs no command"
  observers ProbeTest.FirstLineOfTheAnswerTrimmed "its stand-in tools are sh scripts"
  observers ProbeTest.RunsInAFreshPrivateCodexHomeThatGoesAfterwards
    "its stand-in tools are sh scripts"
  observers ProbeTest.AHungToolIsKilledAtTheBound
    "its stand-in tools are sh scripts, which would only fail to start there"
  observers InstallTxnTest.PruneEmptyDirsNeverFollowsLinks
    "mingw's C++ library makes no symbolic links"
  observers ObserverFilesTest.WriteAtomicDoesNotFollowAPlantedTemporaryLink
    "mingw's C++ library makes no symbolic links"
  observers TailPaths.WorkspaceMembershipAndProjectNames
    "mingw's C++ library makes no symbolic links"
  pipeline JournalCrash.KilledWriterNeverLosesDurableRecords
    "its killed writer is a forked copy of the test, and Windows has no fork"
  pipeline ScopeTest.RootGainsItsCanonicalForm "mingw's C++ library makes no symbolic links"
  pipeline BundleTest.GzipAndTarBytes "checks the bundle with sh, gzip and tar"
  pipeline BundleTest.ManifestAndSnapshot "checks the bundle with sh and tar"
  pipeline BundleTest.LongSnapshotNameTakesAGnuLongNameEntry "checks the bundle with sh and tar"
  pipeline BundleTest.LargeEntriesStreamToTheSameBytes "checks the bundle with sh and gzip"
  browser AdapterSet.DirectoryLoading "mingw's C++ library makes no symbolic links")

# Removes the files of `list` (relative to the source folder) from every target that has them.
function(vq_drop_sources list)
  set(full)
  foreach(f ${list})
    list(APPEND full "${CMAKE_SOURCE_DIR}/${f}")
  endforeach()
  get_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources)
      continue()
    endif()
    set(kept ${sources})
    list(REMOVE_ITEM kept ${full})
    if(NOT kept STREQUAL sources)
      set_property(TARGET ${t} PROPERTY SOURCES ${kept})
    endif()
  endforeach()
endfunction()

if(WIN32)
  set(not_run_files)
  set(not_run_lines)
  list(LENGTH vq_windows_not_run n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET vq_windows_not_run ${i} file)
      list(GET vq_windows_not_run ${j} reason)
      list(APPEND not_run_files ${file})
      string(APPEND not_run_lines "${file}\t${reason}\n")
    endforeach()
  endif()
  vq_drop_sources("${not_run_files}")
  list(LENGTH vq_windows_not_run_tests n)
  if(n GREATER 0)
    set(filters)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 3)
      math(EXPR j "${i} + 1")
      math(EXPR k "${i} + 2")
      list(GET vq_windows_not_run_tests ${i} component)
      list(GET vq_windows_not_run_tests ${j} name)
      list(GET vq_windows_not_run_tests ${k} reason)
      string(APPEND not_run_lines "vq-${component}-tests ${name}\t${reason}\n")
      string(APPEND filters_${component} ":${name}")
      list(APPEND filters ${component})
    endforeach()
    list(REMOVE_DUPLICATES filters)
    foreach(component ${filters})
      if(TEST vq-${component}-tests)
        string(SUBSTRING "${filters_${component}}" 1 -1 names)
        set_tests_properties(vq-${component}-tests PROPERTIES ENVIRONMENT "GTEST_FILTER=-${names}")
      endif()
    endforeach()
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/windows-not-run.txt" "${not_run_lines}")
endif()
