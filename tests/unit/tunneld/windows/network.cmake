# The filters the service asks for, as data: on every platform.
tirvo_add_test(tst_filter_plan SOURCES tunneld/windows/tst_filter_plan.cpp LIBS tirvo_tunneld_win_plans)
