# The filters the service asks for, as data: on every platform.
tirvo_add_test(tst_filter_plan SOURCES tunneld/windows/tst_filter_plan.cpp LIBS tirvo_tunneld_win_plans)
if(WIN32)
    # What Wine really does of IP Helper, the filtering engine and the change notifications.
    tirvo_add_test(tst_windows_network SOURCES tunneld/windows/tst_windows_network.cpp LIBS tirvo_tunneld_win)
endif()
