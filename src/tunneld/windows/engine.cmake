# The engine (wireguard-nt): its configuration packed and read back, built everywhere; the
# loader of wireguard.dll, only for Windows.
target_sources(tirvo_tunneld_win_plans PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/engine_config.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_config.h
    ${CMAKE_CURRENT_LIST_DIR}/wireguard_api.h)
if(WIN32)
    target_sources(tirvo_tunneld_win PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/wireguard_engine.cpp ${CMAKE_CURRENT_LIST_DIR}/wireguard_engine.h)
    # WinVerifyTrust checks the engine's signature.
    target_link_libraries(tirvo_tunneld_win PUBLIC wintrust)
    # The stand-in engine the tests load in its place (a fixture, never installed).
    if(TIRVO_BUILD_TESTS)
        add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fixtures/wireguard-standin
                         ${CMAKE_BINARY_DIR}/tests/fixtures/wireguard-standin)
    endif()
endif()
