# The engine's packed configuration, here and under Wine.
tirvo_add_test(tst_engine_config SOURCES tunneld/windows/tst_engine_config.cpp LIBS tirvo_tunneld_win_plans)
if(WIN32)
    # The loader with the stand-in engine, copied by the test into a folder of its own.
    tirvo_add_test(tst_wireguard_engine SOURCES tunneld/windows/tst_wireguard_engine.cpp LIBS tirvo_tunneld_win)
    target_compile_definitions(tst_wireguard_engine PRIVATE
        TIRVO_WIREGUARD_STANDIN="Z:$<TARGET_FILE:wireguard_standin>") # Wine sees / as Z:
    add_dependencies(tst_wireguard_engine wireguard_standin)
endif()
