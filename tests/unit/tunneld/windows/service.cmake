# Who may reach the service: the pipe's access list everywhere, the pipe itself under Wine.
tirvo_add_test(tst_service_access SOURCES tunneld/windows/tst_service_access.cpp LIBS tirvo_tunneld_win_plans)
if(WIN32)
    # The service installed, started, used by the client's controller and removed, on the
    # stand-in engine.
    tirvo_add_test(tst_service_life SOURCES tunneld/windows/tst_service_life.cpp LIBS tirvo_platform)
    target_compile_definitions(tst_service_life PRIVATE TIRVO_SERVICE_EXE="Z:$<TARGET_FILE:tirvo-tunnel-service>"
                                                        TIRVO_STANDIN_DLL="Z:$<TARGET_FILE:wireguard_standin>") # Wine sees / as Z:
    add_dependencies(tst_service_life tirvo-tunnel-service wireguard_standin)
endif()
if(WIN32)
    # The tunnel's record taken over or undone, on the stand-in engine.
    tirvo_add_test(tst_windows_link SOURCES tunneld/windows/tst_windows_link.cpp LIBS tirvo_tunneld_win)
    target_compile_definitions(tst_windows_link PRIVATE TIRVO_WIREGUARD_STANDIN="Z:$<TARGET_FILE:wireguard_standin>")
    add_dependencies(tst_windows_link wireguard_standin)
endif()
