# Entry points for a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test tsan tsan-build asan asan-build fuzz bench clean

deps:
	./scripts/install-deps.sh

configure = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2)

build: deps
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j$(JOBS)

# Runs the server in the foreground on the data folder, created when missing. Ctrl+C (SIGINT) or
# SIGTERM stops it, SIGHUP restarts it. Its ports (1000 by default) are below 1024, so a user other
# than root gets CAP_NET_BIND_SERVICE granted to the program. A new data folder gets the web server's
# Diffie-Hellman parameters (RFC 7919 ffdhe2048) in "SSL Certificates".
DATA ?= data
run: build
	@if [ ! -d $(DATA) ]; then mkdir -p "$(DATA)/SSL Certificates" && cp hallisto/web/dh2048.pem "$(DATA)/SSL Certificates/"; fi
	@if [ "$$(id -u)" != 0 ]; then sudo setcap cap_net_bind_service=+ep $(BUILD)/bin/hallisto; fi
	$(BUILD)/bin/hallisto --folder $(DATA)

# Each test case runs in a private network namespace of its own (scripts/netns-run.sh). A case that
# fails is run once more, so that a load-sensitive case does not fail the run; the failure stays in the output.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --repeat until-pass:2 -j$(JOBS)

# The test programs with threads sharing state without locks, under ThreadSanitizer; their test
# cases run side by side, each in its own network namespace, as in the plain run (test_common's
# start no server and run in one process: a process each costs more than its case).
space := $(subst ,, )
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= test_common test_libraries_rudp test_hallisto_core test_hallisto_trunking test_pemberly_shell
# Trunk-master and telephone-interface link cases left to the plain run: the cases kept take the
# same threads through a restart, trunk allocation with audio, link loss and a console; these
# walk them through further protocol steps at a fifth of the plain run's pace. The console queue's
# overflow case needs the server to take pushes faster than a console reads: at that pace it cannot.
TSAN_SKIPPED_CASES ?= ^(KelvoTrunkMasterTest\.(StartUpExchange|RemoteNamesAndAlphas|RenamingALocalClient|BadInputIsLogged|LossClearsTheMatrices|PortChangeRestarts|BackupTakesOver)|KelvoTelephoneInterfaceTest\.(PrimaryAnnounces|StandInLineReports|ASeizedLineTimesOut|LineChangesReannounce|MalformedMessages|BackupInitialises|ABriefLoss)|TrunkAllocationLinkTest\.(CallTallies|TalkerAndListenerOnOneRemotePartyLine)|RunningServerTest\.AConsoleWhoseQueueOverflows)
# The cases of the media and configuration programs whose threads share buffers or tables, and the
# SIP line cases whose calls end, select by digits or lose their label while data processing and
# a console work beside the line; the rest drive GStreamer and libre, or read and write files on one thread.
TSAN_CASES ?= ^(SipConnectionThreadRunning|SipConnectionThreadTest|RtspStreamBufferTest|RtspStreamNameTest|VideoSourceOpenerTest|ViewerCheckTest|BufferPool|BufferQueue|ChangeTrackingTest)\.|^ConfigurationJsonTest\.JsonCallsOnOneThread|^SipLineTest\.(FarEndHangUpsWhileTheLineAndAPanelTalkToEachOther|ReceivedDigitsSelectTheLinesSelectors)|^SipLineInProcessTest\.|^Deleters/SipLineDeletionTest\.
# Suites whose cases run on the test's thread alone: nothing for ThreadSanitizer to find there.
TSAN_ONE_THREAD_SUITES ?= CatalogueFixture KelvoRemoteLabelSyncTest AudioReceiveThreadTest BufferQueue CallNotificationTest ClientPortTonesTest ClientStatistics DataProcessingTest FailbackDelayTest RegistryProfileFromFolderNameTest LogLineTest AboutTextTest PreRecordedAudioSource SourceListTest RoutingTest AutomaticTest SnmpChannelTest SnmpDeviceTest LogFileReaderTest Cases/GainTest Cases/SequenceTest CallNotification/AssignedSelectorTest DataProcessing/DebugFilterPushTest Routing/SourcesTest Routing/GainsTest Routing/VolumeKeyTest ConnectedSystemOwnersTest DelecFrameTest DelecMappingTest DelecInterfaceAddressTest TelephoneInterfaceMessages TelephoneInterfaceDialPlan TelephoneInterfaceRoleRule TrunkAllocationTest TrunkDialTextTest KelvoTrunkMasterMessagesTest QuorvaneMessages QuorvanePhoneLines TallyLevelReadings QuorvaneSessionLimits TallyLabelChangesTest Keys/TrunkKeyTest RudpProtocol RudpBuffer RudpBufferList RudpTimeout CommandFilesTest ConsoleConfigurationTest MonitorModelTest PemberlyAppTest StatusTest ConfigurationDlgTest
TSAN_EXCLUDED := $(TSAN_SKIPPED_CASES)|^($(subst $(space),|,$(strip $(TSAN_ONE_THREAD_SUITES))))\.
tsan-build: deps
	$(call configure,$(TSAN_BUILD),-DHALLISTO_SANITIZER=thread "-DHALLISTO_TEST_CASE_PROGRAMS=test_hallisto_media;test_hallisto_config" "-DHALLISTO_TEST_CASES=$(TSAN_CASES)")
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TESTS) test_hallisto_media test_hallisto_config hallisto
tsan: tsan-build
	TSAN_OPTIONS="halt_on_error=1" ctest --test-dir $(TSAN_BUILD) -L "^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$" -E "$(TSAN_EXCLUDED)" --output-on-failure --repeat until-pass:2 -j$(JOBS)
	TSAN_OPTIONS="halt_on_error=1" ctest --test-dir $(TSAN_BUILD) -L "^(test_hallisto_media|test_hallisto_config)$$" -R "$(TSAN_CASES)" --output-on-failure --repeat until-pass:2 -j$(JOBS)

# Chosen cases of the programs that take outside input, under AddressSanitizer (leak checks off: GLib and
# GStreamer keep their caches to the end of the process).
ASAN_BUILD ?= build-asan
ASAN_TESTS ?= test_common test_hallisto_core test_hallisto_media
ASAN_CASES ?= ^(ConsoleRightsTest\\..*|ConnectionAdmissionTest\\..*|ThrottledLoginTest\\..*|ClientAudioTest\\.(DeviceStatusNamesOnlyTheSenderOrADeviceWithoutASessionOfItsOwn|ADeviceReportingItselfConnectedKeepsHearingThroughItsCodec)|SipCallWaitTest\\..*|SdpNegotiationTest\\..*|SipUserAgentTest\\.DisplayNamesCannotBreakTheHeader|SipLineTest\\.(MalformedOffersAndInvitesAreRefusedAndTheLineGoesOn|AVideoOfferAndAnOfferlessInviteAreAnswered|TheDestinationLatchesOnceAndBadPacketsNeitherEndNorDisturbTheCall|ReceivedDigitsSelectTheLinesSelectorsAndAudioShowsVoiceActivity|ADialSequenceInACallGoesOutAsTelephoneEvents|AudioFlowsBothWaysWithEveryCodec)|SipTrunkTest\\.ServerStopUnregistersTheLine|SipTcpConnectionsTest\\..*|TakenAndPlaced/SipLineDescriptorTest\\..*|SipServerTest\\.(OneAddressHoldsItsShareOfTcpConnectionsAndAPhoneElsewhereStillRegistersOverTcp|ATcpConnectionWithoutAWholeMessageIsClosedAfterItsIdleTime|AContactNamesADeviceNeverTheServerOrOneOfItsLines|ACapturedAuthorizationIsTakenOnceAndOnlyFromItsAddress|AnswersGoToTheRequestsSourceNeverToItsViaMaddrOrPort)|SipViaMaddrTest\\..*|WebSocketServerTest\\.(PingsOfAPeerThatNeverReadsCloseItsConnectionAtItsBound|ASessionsEndClosesItsConnectionAndNoneOfItsTextsReachTheNextLogin|PlainHttpToEitherWebSocketPortIsAnsweredUpgradeRequired)|RtpAudioPayloadTest\\..*|RtpPacketCheckTest\\..*|SpeexPacketTest\\..*|AudioReceiveThreadTest\\.EveryFrameOfASpeexPacketReachesTheRing)$$
asan-build: deps
	$(call configure,$(ASAN_BUILD),-DHALLISTO_SANITIZER=address "-DHALLISTO_TEST_CASE_PROGRAMS=$(subst $(space),;,$(strip $(ASAN_TESTS)))" "-DHALLISTO_TEST_CASES=$(ASAN_CASES)")
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target $(ASAN_TESTS) hallisto fuzz_all
asan: asan-build
	ASAN_OPTIONS="detect_leaks=0" ctest --test-dir $(ASAN_BUILD) -L "^($(subst $(space),|,$(strip $(ASAN_TESTS))))$$" -R "$(ASAN_CASES)" --output-on-failure --repeat until-pass:2 -j$(JOBS)

# Every fuzz target (fuzz/) in the AddressSanitizer tree, each on its seeds and FUZZ_RUNS mutated inputs.
FUZZ_RUNS ?= 20000
fuzz: asan-build
	scripts/run-fuzz.sh $(ASAN_BUILD)/bin $(FUZZ_RUNS)

# The benchmark programs (bench/) in the plain tree; the default build leaves them out.
bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
