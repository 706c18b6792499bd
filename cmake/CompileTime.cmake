# What a fresh build spends its time on: most of a source's compile time is the parse of the standard
# library, gtest, fmt, cpprestsdk and Qt headers, and the code each source generates again for
# the same inline functions and templates. With -DHALLISTO_PRECOMPILED_HEADERS=ON every library and
# test program of more than a few sources precompiles those headers once; with
# -DHALLISTO_UNITY_BUILD=ON its sources also compile in batches, one compiler run for several files.
# Single-source programs (benchmarks, fuzz targets) gain nothing from either.

# Measured with g++ 12 at -O2 -g on config's library and tests: precompiled headers of 100 to 130 MB
# cost more processor time to load in each source than their parse saved (962 s against 695 s).
option(HALLISTO_PRECOMPILED_HEADERS "Precompile the library headers of each library and test program" OFF)
# Batches take a third of the processor time of the same sources compiled one by one (the web library:
# 42 sources, 497 s one by one, 119 s as 6 batches); every batch compiles without warnings.
option(HALLISTO_UNITY_BUILD "Compile the sources of each library and test program in batches" ON)
set(HALLISTO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

set(HALLISTO_PCH_FOLDER ${CMAKE_CURRENT_LIST_DIR}/pch)

# Sources that compile on their own in a unity build, by file name: each defines a name at file scope
# (in an unnamed namespace, or static) that another source of its target defines too. A source that
# fails a unity build with a redefinition or an ambiguous call belongs here.
set(HALLISTO_UNITY_SKIP
  audiomixerthread.cpp audioreceivethread.cpp audioreceivethread_test.cpp audiosendthread.cpp
  audiosendthread_test.cpp callnotification_test.cpp clientaudio_test.cpp
  clientconfigurationoptionsdlg.cpp clientconfigurationselectorassignmentsdlg.cpp
  clientconnectionhandler.cpp clientconnectionhandlerrequests.cpp clientloginvalidation.cpp
  clientoptionswindow.cpp clientport.cpp clientport_test.cpp clientportsignalling.cpp
  clientporttones_test.cpp clientsession_test.cpp clientsoundplayers_test.cpp
  clientstatistics_test.cpp clientstatisticsdlg.cpp commandfilesession_test.cpp
  configresources_test.cpp configurationdatasystem.cpp configurationfilereader_test.cpp
  configurationfilereadersettings.cpp configurationjson_test.cpp configurationroundtrip_test.cpp
  connectionhandlerfactory.cpp connectionthread.cpp dataprocessing_test.cpp dataprocessingthread.cpp
  delectrunking_test.cpp delectrunkingthread.cpp groupconfigurationeditdlg.cpp groupeditwindow.cpp
  kelvoconnectionhandler.cpp kelvotelephoneinterfaceconnectionhandler.cpp
  kelvotelephoneinterfacethread.cpp kelvotrunkallocationlink_test.cpp
  kelvotrunkallocationtallies.cpp kelvotrunkinfo.cpp kelvotrunkingthread.cpp
  kelvotrunkmaster_test.cpp kelvotrunkmastermessages.cpp labelsapi_test.cpp labelsapiresource.cpp
  labelvaluelists.cpp networkaddresses.cpp panecapture.cpp partylinemembershipeditor.cpp
  prerecordedaudiosourcelist_test.cpp quorvaneconnectionhandler.cpp quorvanesession_test.cpp
  remoteconfigurationdlg.cpp remoteconfigurationeditdlg.cpp remoteeditwindow.cpp
  remotelabels_test.cpp routing_test.cpp selectoractivityapiresource.cpp sha1context_test.cpp
  sipconnectionthread.cpp siplines_test.cpp sipserver_test.cpp socket.cpp sslapiresource_test.cpp
  statuspolls_test.cpp statusresources_test.cpp sysadminconnectionhandler.cpp sysadminlogin.cpp
  sysadminrequests.cpp sysadminserver_test.cpp testpanel.cpp tlscontext.cpp trunkmasterlinks.cpp
  updatedownload_test.cpp webfiles_test.cpp webrtcpeer_test.cpp webserver_test.cpp
  webserverthread.cpp websocketserver_test.cpp websocketthread.cpp
  # Its file-local Q() repeats the one settingswidgets.h gives the other windows: ambiguous in a batch.
  clienteditwindow.cpp
  # g++ 12 warns falsely (-Warray-bounds) on their string concatenations once inlined beside others.
  inprocessserver.cpp mainwindow.cpp
  # A class of theirs holds a type of their unnamed namespace, which g++ flags (-Wsubobject-linkage)
  # in any file but the one compiled.
  conductor.cpp dynamicrtspserver.cpp httpserver.cpp sipproxyserver.cpp
  net_sock_test.cpp rudp_link_test.cpp rudp_peer_test.cpp
  # Its file-local loopback address is the one a test of its program defines too.
  rudpfixture.cpp
  # Its file-local Print() is the receive-buffering thread's too.
  audiosendworker.cpp
  # spandsp's telephony header redefines math functions that later sources of a batch declare.
  g722codec.cpp
)

function(hallisto_targets_below folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subfolders})
    hallisto_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(hallisto_speed_up_compiles)
  hallisto_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 4)
      continue()
    endif()

    if(target MATCHES "^test_")
      set(headers ${HALLISTO_PCH_FOLDER}/tests.h)
    else()
      set(headers ${HALLISTO_PCH_FOLDER}/standard.h)
    endif()
    if(target MATCHES "^(hallisto_web|test_hallisto_web)$")
      list(APPEND headers ${HALLISTO_PCH_FOLDER}/restjson.h)
    endif()
    if(target MATCHES "^(pemberly_views|test_pemberly_.*_views)$")
      list(APPEND headers ${HALLISTO_PCH_FOLDER}/widgets.h)
    endif()
    if(HALLISTO_PRECOMPILED_HEADERS)
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()

    if(HALLISTO_UNITY_BUILD)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALLISTO_UNITY_BATCH_SIZE})
      foreach(source ${sources})
        get_filename_component(name ${source} NAME)
        if(name IN_LIST HALLISTO_UNITY_SKIP)
          set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
