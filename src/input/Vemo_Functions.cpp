// The "Vemo.." family: OS, device and display services with the other platforms' names bound to do-nothing handlers; Stub_RegisterBuiltins, the separate routine of the two Windows application platforms' names, runs right after it.
// Rows give each name with its registered argument count (-1: any) in
// registration order; handlers are matched to them by name (Builtin_Provide).
#include "input/Vemo_Functions.h"

#include <iterator>

#include "core/Prefault.h"
#include "core/Code_Function.h"
#include "core/Console.h"
#include "game/Run_Functions.h"

// Lists the script function names of this family and supplies the fixed answers for names that
// have no service behind them here. The work runs in two phases: Vemo_ProvideBuiltins fills four
// static handler tables from the row tables and hands them to Builtin_Provide, then
// Vemo_RegisterBuiltins and Stub_RegisterBuiltins pass the same rows to Builtin_RegisterRows. Name
// and hash tie the phases together, so a row and its handler never refer to each other directly.
// Of the names in this first table only extension_stubfunc_string gets its handler from this
// module; the others need one provided elsewhere before registration.
static const BuiltinRow kVemoRows[] = {
    {"virtual_key_add", 5}, {"virtual_key_delete", 1}, {"virtual_key_show", 1}, {"virtual_key_hide", 1},
    {"cloud_file_save", 2}, {"cloud_string_save", 2}, {"cloud_synchronise", 0}, {"url_open", 1},
    {"url_open_ext", 2}, {"url_open_full", 3}, {"url_get_domain", 1}, {"shop_leave_rating", 4},
    {"get_timer", 0}, {"os_get_config", 0}, {"os_get_info", 0}, {"os_get_language", 0}, {"os_get_region", 0},
    {"os_request_permission", 1}, {"os_check_permission", 1}, {"code_is_compiled", 0}, {"os_is_paused", 0},
    {"window_has_focus", 0}, {"os_is_network_connected", 0}, {"os_powersave_enable", 1},
    {"os_lock_orientation", 1}, {"os_set_orientation_lock", 2}, {"analytics_event", 1},
    {"analytics_event_ext", -1}, {"display_get_dpi_x", 0}, {"display_get_dpi_y", 0},
    {"display_set_gui_size", 2}, {"display_set_gui_maximise", 2}, {"display_set_gui_maximize", 2},
    {"display_get_gui_width", 0}, {"display_get_gui_height", 0}, {"application_get_position", 0},
    {"application_surface_draw_enable", 1}, {"application_surface_enable", 1},
    {"application_surface_is_enabled", 0}, {"device_mouse_raw_x", 1}, {"device_mouse_raw_y", 1},
    {"device_mouse_x_to_gui", 1}, {"device_mouse_y_to_gui", 1}, {"device_get_tilt_x", 0},
    {"device_get_tilt_y", 0}, {"device_get_tilt_z", 0}, {"device_is_keypad_open", 0}, {"Vemo_IsKeypadOpen", 0},
    {"device_mouse_check_button", 2}, {"device_mouse_check_button_pressed", 2},
    {"device_mouse_check_button_released", 2}, {"device_mouse_x", 1}, {"device_mouse_y", 1},
    {"base64_encode", 1}, {"base64_decode", 1}, {"md5_string_utf8", 1}, {"md5_string_unicode", 1},
    {"md5_file", 1}, {"sha1_string_utf8", 1}, {"sha1_string_unicode", 1}, {"sha1_file", 1},
    {"knl_release_mode", 1}, {"extension_stubfunc_string", 0}, {"wlv_record_input_playback", 1},
    {"wlv_save_input_playback", 1}, {"wlv_input_playback", 1}, {"video_open", 1}, {"video_close", 0},
    {"video_draw", 0}, {"video_set_volume", 1}, {"video_pause", 0}, {"video_resume", 0},
    {"video_enable_loop", 1}, {"video_seek_to", 1}, {"video_get_duration", 0}, {"video_get_position", 0},
    {"video_get_status", 0}, {"video_get_format", 0}, {"video_is_looping", 0}, {"video_get_volume", 0},
};

// Names of other platforms, registered with the count that platform gives
// them (0 unless it takes any number). Those answering 0 come first, then
// those answering -1; "psn_account_id_for_pad" is registered twice.
static const BuiltinRow kStubZeroRows[] = {
    {"push_local_notification", 0}, {"push_get_first_local_notification", 0},
    {"push_get_next_local_notification", 0}, {"push_cancel_local_notification", 0},
    {"push_get_application_badge_number", 0}, {"push_set_application_badge_number", 0},
    {"achievement_available", 0}, {"achievement_post_score", 0}, {"achievement_post", 0},
    {"achievement_increment", 0}, {"achievement_event", 0}, {"achievement_login", 0},
    {"achievement_logout", 0}, {"achievement_reset", 0}, {"achievement_show_achievements", 0},
    {"achievement_show", 0}, {"achievement_show_leaderboards", 0}, {"achievement_load_friends", 0},
    {"achievement_load_leaderboard", 0}, {"achievement_get_pic", 0}, {"achievement_get_info", 0},
    {"achievement_load_progress", 0}, {"achievement_send_challenge", 0}, {"achievement_get_challenges", 0},
    {"achievement_show_challenge_notifications", 0}, {"clickable_add", 0}, {"clickable_add_ext", 0},
    {"clickable_change", 0}, {"clickable_change_ext", 0}, {"clickable_delete", 0}, {"clickable_exists", 0},
    {"clickable_set_style", 0}, {"achievement_login_status", 0}, {"winphone_tile_title", 0},
    {"winphone_tile_count", 0}, {"winphone_tile_back_title", 0}, {"winphone_tile_back_content", 0},
    {"winphone_tile_back_content_wide", 0}, {"winphone_tile_front_image", 0},
    {"winphone_tile_front_image_small", 0}, {"winphone_tile_front_image_wide", 0},
    {"winphone_tile_back_image", 0}, {"winphone_tile_back_image_wide", 0},
    {"winphone_tile_background_color", 0}, {"winphone_tile_background_colour", 0},
    {"winphone_tile_icon_image", 0}, {"winphone_tile_small_icon_image", 0}, {"winphone_tile_wide_content", 0},
    {"winphone_tile_cycle_images", -1}, {"winphone_tile_small_background_image", 0},
    {"extension_stubfunc_real", 0}, {"wlv_rewarded_ad", 0}, {"wlv_file_sync", -1},
};
// Two different meanings of -1 meet in this table. The number in a row is the argument count,
// while the answer of -1 comes from the table the row stands in: "xboxone_fire_event" with -1
// takes any number of arguments and answers -1, but "winphone_tile_cycle_images", also with -1,
// stands in kStubZeroRows and answers 0. Moving a row between the two tables therefore changes
// what scripts get back. Deleting one of the two "psn_account_id_for_pad" rows would move each
// later name up one place in the registration order.
static const BuiltinRow kStubMinusOneRows[] = {
    {"ps4_share_screenshot_enable", 0}, {"ps4_share_video_enable", 0}, {"ps4_touchpad_mouse_enable", 0},
    {"xboxone_get_user_count", 0}, {"xboxone_get_user", 0}, {"xboxone_get_activating_user", 0},
    {"xboxone_user_is_active", 0}, {"xboxone_user_is_guest", 0}, {"xboxone_user_is_signed_in", 0},
    {"xboxone_user_is_remote", 0}, {"xboxone_gamedisplayname_for_user", 0},
    {"xboxone_appdisplayname_for_user", 0}, {"xboxone_user_id_for_user", 0}, {"xboxone_agegroup_for_user", 0},
    {"xboxone_gamerscore_for_user", 0}, {"xboxone_reputation_for_user", 0}, {"xboxone_user_for_pad", 0},
    {"xboxone_pad_count_for_user", 0}, {"xboxone_pad_for_user", 0}, {"xboxone_sponsor_for_user", 0},
    {"xboxone_show_account_picker", 0}, {"xboxone_sprite_add_from_gamerpicture", 0},
    {"xboxone_show_profile_card_for_user", 0}, {"xboxone_verify_string_async", 0},
    {"xboxone_find_controller_for_user", 0}, {"xboxone_generate_player_session_id", 0},
    {"xboxone_set_savedata_user", 0}, {"xboxone_get_savedata_user", 0}, {"xboxone_get_file_error", 0},
    {"xboxone_set_savedata_uwp_compatibility", 0}, {"xboxone_was_terminated", 0}, {"xboxone_is_suspending", 0},
    {"xboxone_is_constrained", 0}, {"xboxone_suspend", 0}, {"xboxone_show_help", 0},
    {"xboxone_check_privilege", 0}, {"xboxone_fire_event", -1}, {"xboxone_get_stats_for_user", -1},
    {"xboxone_stats_setup", 0}, {"xboxone_stats_set_stat_real", 0}, {"xboxone_stats_set_stat_int", 0},
    {"xboxone_stats_set_stat_string", 0}, {"xboxone_stats_delete_stat", 0}, {"xboxone_stats_get_stat", 0},
    {"xboxone_stats_get_stat_names", 0}, {"xboxone_stats_add_user", 0}, {"xboxone_stats_remove_user", 0},
    {"xboxone_stats_flush_user", 0}, {"xboxone_stats_get_leaderboard", 0},
    {"xboxone_stats_get_social_leaderboard", 0}, {"xboxone_achievements_set_progress", 0},
    {"xboxone_get_achievement", 0}, {"xboxseriesxs_set_high_frame_rate", 0},
    {"xboxseriesxs_get_high_frame_rate", 0}, {"xboxseriesxs_supports_high_frame_rate", 0},
    {"xboxone_streaming_is_enabled", 0}, {"xboxone_streaming_set_show_controls", 0},
    {"xboxone_streaming_get_show_controls", 0}, {"xboxone_streaming_get_info", 0},
    {"xboxone_set_rich_presence", 0}, {"xboxone_update_recent_players", 0}, {"xboxone_matchmaking_create", 0},
    {"xboxone_matchmaking_find", 0}, {"xboxone_matchmaking_start", 0}, {"xboxone_matchmaking_stop", 0},
    {"xboxone_matchmaking_session_get_users", 0}, {"xboxone_matchmaking_session_leave", 0},
    {"xboxone_matchmaking_send_invites", 0}, {"xboxone_matchmaking_set_joinable_session", 0},
    {"xboxone_matchmaking_join_invite", 0}, {"xboxone_matchmaking_join_session", 0},
    {"xboxone_matchmaking_set_find_timeout", 0}, {"xboxone_chat_add_user_to_channel", 0},
    {"xboxone_chat_remove_user_from_channel", 0}, {"xboxone_chat_set_muted", 0}, {"xboxone_chat_get_muted", 0},
    {"xboxone_chat_add_user", 0}, {"xboxone_chat_remove_user", 0},
    {"xboxone_chat_set_communication_relationship", 0}, {"xboxone_set_service_configuration_id", 0},
    {"xboxone_read_player_leaderboard", 0}, {"xboxlive_get_user_count", 0}, {"xboxlive_get_user", 0},
    {"xboxlive_get_activating_user", 0}, {"xboxlive_user_is_active", 0}, {"xboxlive_user_is_guest", 0},
    {"xboxlive_user_is_signed_in", 0}, {"xboxlive_user_is_signing_in", 0}, {"xboxlive_user_is_remote", 0},
    {"xboxlive_gamedisplayname_for_user", 0}, {"xboxlive_appdisplayname_for_user", 0},
    {"xboxlive_gamertag_for_user", -1}, {"xboxlive_user_id_for_user", 0}, {"xboxlive_agegroup_for_user", 0},
    {"xboxlive_gamerscore_for_user", 0}, {"xboxlive_reputation_for_user", 0}, {"xboxlive_user_for_pad", 0},
    {"xboxlive_pad_count_for_user", 0}, {"xboxlive_pad_for_user", 0}, {"xboxlive_sponsor_for_user", 0},
    {"xboxlive_show_account_picker", 0}, {"xboxlive_sprite_add_from_gamerpicture", 0},
    {"xboxlive_show_profile_card_for_user", 0}, {"xboxlive_verify_string_async", 0},
    {"xboxlive_get_token_and_signature", -1}, {"xboxlive_generate_player_session_id", 0},
    {"xboxlive_read_player_leaderboard", 0}, {"xboxlive_achievement_show_achievements", 0},
    {"xboxlive_achievement_load_friends", 0}, {"xboxlive_achievement_load_leaderboard", 0},
    {"xboxlive_set_savedata_user", 0}, {"xboxlive_get_savedata_user", 0}, {"xboxlive_get_file_error", 0},
    {"uwp_was_terminated", 0}, {"uwp_is_suspending", 0}, {"uwp_is_constrained", 0}, {"uwp_suspend", 0},
    {"uwp_show_help", 0}, {"uwp_check_privilege", 0}, {"xboxlive_fire_event", -1},
    {"xboxlive_get_stats_for_user", -1}, {"xboxlive_stats_setup", 0}, {"xboxlive_stats_set_stat_real", 0},
    {"xboxlive_stats_set_stat_int", 0}, {"xboxlive_stats_set_stat_string", 0},
    {"xboxlive_stats_delete_stat", 0}, {"xboxlive_stats_get_stat", 0}, {"xboxlive_stats_get_stat_names", 0},
    {"xboxlive_stats_add_user", 0}, {"xboxlive_stats_remove_user", 0}, {"xboxlive_stats_flush_user", 0},
    {"xboxlive_stats_get_leaderboard", 0}, {"xboxlive_stats_get_social_leaderboard", 0},
    {"xboxlive_achievements_set_progress", 0}, {"xboxlive_set_rich_presence", 0},
    {"xboxlive_matchmaking_create", -1}, {"xboxlive_matchmaking_find", -1}, {"xboxlive_matchmaking_start", 0},
    {"xboxlive_matchmaking_stop", 0}, {"xboxlive_matchmaking_session_get_users", 0},
    {"xboxlive_matchmaking_session_leave", 0}, {"xboxlive_matchmaking_send_invites", 0},
    {"xboxlive_matchmaking_set_joinable_session", 0}, {"xboxlive_matchmaking_join_invite", 0},
    {"xboxlive_matchmaking_join_session", 0}, {"xboxlive_matchmaking_set_find_timeout", 0},
    {"xboxlive_chat_add_user_to_channel", 0}, {"xboxlive_chat_remove_user_from_channel", 0},
    {"xboxlive_chat_set_muted", 0}, {"xboxlive_chat_get_muted", 0}, {"xboxlive_chat_add_user", 0},
    {"xboxlive_chat_remove_user", 0}, {"xboxlive_chat_set_communication_relationship", 0},
    {"xboxlive_set_service_configuration_id", 0}, {"psn_save_data_backup", 0},
    {"psn_get_leaderboard_score_range", 0}, {"psn_default_user_name", 0}, {"psn_name_for_pad", 0},
    {"psn_age_level_for_pad", 0}, {"psn_account_id_for_pad", 0}, {"psn_account_id_for_pad", 0},
    {"psn_unlock_trophy", 0}, {"psn_get_trophy_unlock_state", 0}, {"psn_init_np_libs", 0},
    {"psn_exit_np_libs", 0}, {"psn_get_leaderboard_score", 0}, {"psn_post_leaderboard_score", 0},
    {"psn_post_leaderboard_score_comment", 0}, {"psn_check_np_availability", 0}, {"psn_tick_error_dialog", 0},
    {"psn_get_friends_scores", 0}, {"psn_name_for_user", 0}, {"psn_default_user", 0}, {"psn_user_for_pad", 0},
    {"matchmaking_reset_create_params", 0}, {"matchmaking_add_create_param", 0},
    {"matchmaking_session_create", 0}, {"matchmaking_session_get_users", 0},
    {"matchmaking_session_get_owner", 0}, {"matchmaking_session_set_closed", 0},
    {"matchmaking_session_set_open", 0}, {"matchmaking_session_set_hidden", 0},
    {"matchmaking_reset_find_params", 0}, {"matchmaking_add_find_param", 0}, {"matchmaking_session_find", 0},
    {"matchmaking_session_join", 0}, {"matchmaking_session_leave", 0}, {"matchmaking_session_update", 0},
    {"matchmaking_start", 0}, {"matchmaking_stop", 0}, {"matchmaking_session_invite_start", 0},
    {"matchmaking_send_invites_no_ui", 0}, {"matchmaking_send_invites", 0}, {"matchmaking_tick_invites", 0},
    {"matchmaking_join_invite", 0}, {"psn_matchmaking_create_game_session", 0},
    {"psn_set_content_restriction", 0}, {"psn_load_modules", 0}, {"psn_get_avatar_url", 0},
    {"psn_get_tus_data", 0}, {"psn_set_tus_data", 0}, {"psn_get_tus_variable", 0}, {"psn_set_tus_variable", 0},
    {"psn_delete_tus_data", 0}, {"psn_content_restriction_add", 0}, {"psn_mask_profanity", 0}, {"psn_tick", 0},
    {"psn_init_trophy", 0}, {"psn_init_leaderboard", 0}, {"psn_np_status", 0}, {"psn_show_error_dialog", 0},
    {"wlv_start_movie_recording", 0}, {"wlv_stop_movie_recording", 0}, {"wlv_pause_movie_recording", 0},
    {"wlv_resume_movie_recording", 0}, {"ps4_gamepad_reset_color", 0}, {"ps4_gamepad_reset_colour", 0},
    {"ps5_share_features_enable", 0}, {"ps5_share_features_disable", 0}, {"ps5_gamepad_reset_color", 0},
    {"ps5_gamepad_reset_colour", 0}, {"ps5_gamepad_set_vibration_mode", 0},
    {"ps5_gamepad_set_trigger_effect_off", 0}, {"ps5_gamepad_set_trigger_effect_feedback", 0},
    {"ps5_gamepad_set_trigger_effect_weapon", 0}, {"ps5_gamepad_set_trigger_effect_vibration", 0},
    {"ps5_gamepad_get_trigger_effect_state", 0}, {"ps5_set_high_frame_rate", 0},
    {"psn_communication_restriction_status", 0}, {"psn_post_uds_event", 0}, {"switch_get_operation_mode", 0},
    {"switch_get_performance_mode", 0}, {"switch_set_performance_config", 0}, {"switch_set_cpu_boost_mode", 0},
    {"switch_get_performance_config", 0}, {"switch_language_get_desired_language", 0},
    {"switch_set_local_network_mode", 0}, {"switch_controller_vibration_permitted", 0},
    {"switch_controller_show_strap_guide", 0}, {"switch_controller_support_show", 0},
    {"switch_controller_support_set_defaults", 0}, {"switch_controller_support_set_all", 0},
    {"switch_controller_support_set_identification_color", 0},
    {"switch_controller_support_set_identification_colour", 0},
    {"switch_controller_support_set_show_explain_text", 0},
    {"switch_controller_support_set_show_identification_colors", 0},
    {"switch_controller_support_set_show_identification_colours", 0},
    {"switch_controller_support_set_left_justify", 0}, {"switch_controller_support_set_permit_joycon_dual", 0},
    {"switch_controller_support_set_singleplayer_only", 0},
    {"switch_controller_support_set_maintain_connections", 0}, {"switch_controller_support_set_player_min", 0},
    {"switch_controller_support_set_player_max", 0}, {"switch_controller_support_set_explain_text", 0},
    {"switch_controller_support_get_player_count", 0}, {"switch_controller_support_get_selected_id", 0},
    {"switch_controller_joycon_set_holdtype", 0}, {"switch_controller_joycon_get_holdtype", 0},
    {"switch_controller_joycon_left_connected", 0}, {"switch_controller_joycon_right_connected", 0},
    {"switch_controller_set_supported_styles", 0}, {"switch_controller_get_supported_styles", 0},
    {"switch_controller_set_handheld_activation_mode", 0},
    {"switch_controller_get_handheld_activation_mode", 0}, {"switch_controller_vibrate_hd", 0},
    {"switch_controller_acceleration", -1}, {"switch_controller_angular_velocity", -1},
    {"switch_controller_direction", -1}, {"switch_controller_angle", -1}, {"switch_controller_is_at_rest", -1},
    {"switch_controller_get_sixaxis_handle_count", 0}, {"switch_controller_set_gyro_zero_drift_mode", 0},
    {"switch_controller_get_gyro_zero_drift_mode", 0}, {"switch_controller_is_sensor_fusion_enabled", 0},
    {"switch_controller_enable_sensor_fusion", 0}, {"switch_controller_set_sensor_fusion_params", 0},
    {"switch_controller_get_sensor_fusion_params", 0}, {"switch_controller_reset_sensor_fusion_params", 0},
    {"switch_screenshot_disable", 0}, {"switch_screenshot_enable", 0},
    {"switch_screenshot_set_orientation", 0}, {"switch_recording_enable", 0}, {"switch_recording_disable", 0},
    {"switch_save_data_mount", 0}, {"switch_save_data_commit", 0}, {"switch_save_data_unmount", 0},
    {"switch_theme_set", 0}, {"switch_add_ssl_certificate", 0}, {"switch_set_net_autoconnect", 0},
    {"switch_accounts_get_accounts", 0}, {"switch_accounts_get_nickname", 0},
    {"switch_accounts_get_handle", 0}, {"switch_accounts_open_preselected_user", 0},
    {"switch_accounts_open_user", 0}, {"switch_accounts_close_user", 0}, {"switch_accounts_login_user", 0},
    {"switch_accounts_is_user_open", 0}, {"switch_accounts_is_user_online", 0},
    {"switch_accounts_select_account", -1}, {"switch_accounts_get_online_token", 0},
    {"switch_accounts_network_service_available", 0}, {"switch_irsensor_get_mode", 0},
    {"switch_irsensor_set_mode", 0}, {"switch_accounts_get_netid", 0},
    {"switch_irsensor_common_config_set_all", 0}, {"switch_irsensor_common_config_set_exposure_time", 0},
    {"switch_irsensor_common_config_set_light_target", 0}, {"switch_irsensor_common_config_set_gain", 0},
    {"switch_irsensor_common_config_is_negative_image_used", 0},
    {"switch_irsensor_cluster_config_set_defaults", 0},
    {"switch_irsensor_cluster_config_set_window_of_interest", 0},
    {"switch_irsensor_cluster_config_set_object_pixel_count_min", 0},
    {"switch_irsensor_cluster_config_set_object_pixel_count_max", 0},
    {"switch_irsensor_cluster_config_set_object_intensity_min", 0},
    {"switch_irsensor_cluster_config_set_external_light_filtering", 0},
    {"switch_irsensor_cluster_create_state_buffer", 0}, {"switch_irsensor_moment_config_set_defaults", 0},
    {"switch_irsensor_moment_config_set_window_of_interest", 0},
    {"switch_irsensor_moment_config_set_preprocess", 0},
    {"switch_irsensor_moment_config_set_preprocess_intensity_threshold", 0},
    {"switch_irsensor_moment_create_state_buffer", 0}, {"switch_irsensor_image_config_set_defaults", 0},
    {"switch_irsensor_image_config_set_format", 0}, {"switch_irsensor_image_config_set_orig_format", 0},
    {"switch_irsensor_image_config_set_trimming_format", 0},
    {"switch_irsensor_image_config_set_trimming_start", 0},
    {"switch_irsensor_image_config_set_external_light_filtering", 0},
    {"switch_irsensor_image_create_state_buffers", 0}, {"switch_irsensor_hand_config_set_mode", 0},
    {"switch_irsensor_hand_create_state_buffers", 0}, {"switch_bnvib_load", 0}, {"switch_bnvib_unload", 0},
    {"switch_bnvib_get_value", 0}, {"switch_bnvib_is_looping", 0}, {"switch_bnvib_get_loop_end_position", 0},
    {"switch_bnvib_get_loop_interval", 0}, {"switch_bnvib_get_loop_start_position", 0},
    {"switch_bnvib_get_length", 0}, {"switch_bnvib_get_sampling_rate", 0}, {"switch_matchmaking_start", 0},
    {"switch_matchmaking_stop", 0}, {"switch_matchmaking_session_create", 0},
    {"switch_matchmaking_session_leave", 0}, {"switch_matchmaking_session_find", 0},
    {"switch_matchmaking_session_join", 0}, {"switch_matchmaking_session_autojoin", 0},
    {"switch_matchmaking_session_close_participation", 0},
    {"switch_matchmaking_session_open_participation", 0}, {"switch_matchmaking_session_update_description", 0},
    {"switch_gameserver_login_user", 0}, {"switch_gameserver_logout_user", 0},
    {"switch_controller_get_default_joycon_assignment", 0},
    {"switch_controller_set_default_joycon_assignment", 0}, {"switch_controller_start_lr_assignment", 0},
    {"switch_controller_stop_lr_assignment", 0}, {"switch_leaderboard_get_scores", -1},
    {"switch_leaderboard_post_score", 0}, {"switch_leaderboard_post_common_data", -1},
    {"switch_npln_login_prearranged_user", 0}, {"switch_npln_leaderboard_set_user_data", -1},
    {"switch_npln_leaderboard_get_user_data", 0}, {"switch_npln_leaderboard_set_score", -1},
    {"switch_npln_leaderboard_delete_score", 0}, {"switch_npln_leaderboard_get_scores_range", 0},
    {"switch_npln_leaderboard_get_scores_near", 0}, {"switch_npln_session_create", -1},
    {"switch_npln_session_join", -1}, {"switch_npln_session_join_alias", -1}, {"switch_npln_session_find", -1},
    {"switch_npln_session_matchmake", -1}, {"switch_npln_session_destroy", 0},
    {"switch_npln_session_update", 0}, {"switch_npln_session_create_alias", 0},
    {"switch_npln_session_send_data", 0}, {"switch_error_show_os_code", 0},
    {"switch_error_get_os_code_info", 0}, {"switch_error_begin", 0}, {"switch_error_end", 0},
    {"switch_error_set_application_code", 0}, {"switch_error_set_dialog_message", 0},
    {"switch_error_set_fullscreen_message", 0}, {"switch_error_set_language_code", 0},
    {"switch_free_communication_start", 0}, {"switch_free_communication_end", 0},
    {"switch_free_communication_available", 0}, {"switch_check_profanity", 0}, {"switch_mask_profanity", 0},
};

// The two Windows application platforms' names.
static const BuiltinRow kWin8Rows[] = {
    {"win8_livetile_tile_notification", 0}, {"win8_livetile_tile_clear", 0},
    {"win8_livetile_badge_notification", 0}, {"win8_livetile_badge_clear", 0},
    {"win8_livetile_queue_enable", 0}, {"win8_appbar_enable", 0}, {"win8_appbar_add_element", 0},
    {"win8_appbar_remove_element", 0}, {"win8_share_image", 0}, {"win8_share_screenshot", 0},
    {"win8_share_file", 0}, {"win8_share_url", 0}, {"win8_share_text", 0}, {"win8_settingscharm_add_entry", 0},
    {"win8_settingscharm_add_html_entry", 0}, {"win8_settingscharm_add_xaml_entry", 0},
    {"win8_settingscharm_set_xaml_property", 0}, {"win8_settingscharm_get_xaml_property", 0},
    {"win8_settingscharm_remove_entry", 0}, {"win8_search_enable", 0}, {"win8_search_disable", 0},
    {"win8_search_add_suggestions", 0}, {"win8_device_touchscreen_available", 0},
    {"win8_secondarytile_pin", 0}, {"win8_secondarytile_delete", 0},
    {"win8_secondarytile_badge_notification", 0}, {"win8_livetile_notification_begin", 0},
    {"win8_livetile_notification_secondary_begin", 0}, {"win8_livetile_notification_expiry", 0},
    {"win8_livetile_notification_tag", 0}, {"win8_livetile_notification_text_add", 0},
    {"win8_livetile_notification_image_add", 0}, {"win8_livetile_notification_end", 0},
};
// A name's prefix does not decide its handler; its table does. These rows answer 0 and print a
// console line, while "uwp_was_terminated", "uwp_suspend" and the other uwp_ names in
// kStubMinusOneRows answer -1 and print nothing. The list is also no mirror of kWin8Rows:
// "uwp_livetile_notification_template_add" has no win8_ partner, and the win8_share_ and
// win8_search_ names have no uwp_ one, so a change to one table need not carry over to the other.
static const BuiltinRow kUwpRows[] = {
    {"uwp_livetile_tile_clear", 0}, {"uwp_livetile_badge_notification", 0}, {"uwp_livetile_badge_clear", 0},
    {"uwp_livetile_queue_enable", 0}, {"uwp_secondarytile_pin", 0}, {"uwp_secondarytile_delete", 0},
    {"uwp_secondarytile_badge_notification", 0}, {"uwp_secondarytile_tile_clear", 0},
    {"uwp_secondarytile_badge_clear", 0}, {"uwp_livetile_notification_begin", 0},
    {"uwp_livetile_notification_secondary_begin", 0}, {"uwp_livetile_notification_expiry", 0},
    {"uwp_livetile_notification_tag", 0}, {"uwp_livetile_notification_text_add", 0},
    {"uwp_livetile_notification_image_add", 0}, {"uwp_livetile_notification_end", 0},
    {"uwp_livetile_notification_template_add", 0}, {"uwp_appbar_enable", 0}, {"uwp_appbar_add_element", 0},
    {"uwp_appbar_remove_element", 0}, {"uwp_device_touchscreen_available", 0},
};

// Hands over three tables in a fixed sequence, which makes the position of a name the sum of the
// tables before it and its own place in its table. A row added to kVemoRows thus moves the whole
// of both stub tables one place on. Only names and argument counts are given here; the handlers
// must have been provided by then, both those of Vemo_ProvideBuiltins and those of the other
// modules that serve kVemoRows.
void Vemo_RegisterBuiltins() {
    Builtin_RegisterRows(kVemoRows);
    // The zero-answering names go in ahead of the -1 ones. Swapping these two calls would leave
    // the answers as they are, since handlers are found by name, but would change the registration
    // order of both groups.
    Builtin_RegisterRows(kStubZeroRows);
    Builtin_RegisterRows(kStubMinusOneRows);
}

// Registers the win8_ rows, then the uwp_ rows, all of them with an argument count of 0. Their
// handlers come from Vemo_ProvideBuiltins and not from a provider of their own, so that one call
// has to precede this routine as well as Vemo_RegisterBuiltins. Keeping this a separate routine
// leaves the caller in charge of where these names fall in the overall order.
void Stub_RegisterBuiltins() {
    Builtin_RegisterRows(kWin8Rows);
    Builtin_RegisterRows(kUwpRows);
}

// The shared do-nothing handlers: none reads its arguments.
void F_StubZero(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&result, 0.0); }

// Writes the real number -1 into the result and leaves everything else alone. Because neither the
// argument count nor the argument array is looked at, one handler can serve rows registered with 0
// and rows registered with -1 alike: a call with no arguments and a call with five take the same
// path. A script that tests the answer as a truth value sees false, as it does with 0, but a
// comparison such as "== 0" tells the two stubs apart.
void F_StubMinusOne(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_InitReal(&result, -1.0); }

// Serves each name in kWin8Rows. It is not told which of them was called, so the console line is
// the same for all and cannot say which script function was used. There is no once-only flag
// either: a script that calls such a function in every step of a game running at 60 steps a second
// makes 60 Output calls a second. Names that scripts are likely to poll are better kept on a
// silent stub such as F_StubZero.
void F_Win8NotSupported(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The console is used without a null test, so g_pConsole has to be set before a script can
    // reach this handler. F_StubZero and F_StubMinusOne have no such need. The text carries its
    // own line end.
    g_pConsole->Output("Windows8 functionality not supported\n");
    // The result has to be written on this path too, since the caller reads it whether or not the
    // service exists. For "win8_device_touchscreen_available" the 0 reads as "no touch screen",
    // and for the names that only perform an action it is a plain number a script may ignore.
    RValue_InitReal(&result, 0.0);
}

// The counterpart of F_Win8NotSupported for the names in kUwpRows, kept apart only because the
// message differs. It shares the same rules: the arguments are not read, the message goes out on
// each call, and the console must exist. A new uwp_ row gets this behaviour by being added to
// kUwpRows; no code here has to change.
void F_UwpNotSupported(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Printed before the result is set, but the two steps do not depend on each other; the message
    // neither reads nor changes the answer.
    g_pConsole->Output("Windows UWP functionality not supported\n");
    // A real number 0, the same answer as F_StubZero gives, so a script cannot tell from the value
    // alone whether it called a silent stub or one that printed a line.
    RValue_InitReal(&result, 0.0);
}

// Needed as a handler of its own because the answer must be a text. Its numeric partner
// "extension_stubfunc_real" can share F_StubZero and so stands in kStubZeroRows, but a script that
// joins this answer to another string would fail or misbehave if it were handed a number. That
// difference in type is why the name is kept in kVemoRows, away from the stub tables, and is
// provided through kVemoFunctionsImpls.
void F_ExtensionStubfuncString(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The result becomes a string value, not a real one; using RValue_InitReal here would change
    // the type that scripts see.
    RValue_InitString(&result, "");
}

namespace {

// The stub names are listed once, in the rows; their handler tables are
// filled from the rows (Builtin_Provide keeps the tables, so they are static).
KN_STARTUP_WRITTEN BuiltinImpl s_zeroImpls[std::size(kStubZeroRows)];
// One slot for each row, counted by std::size, so both "psn_account_id_for_pad" rows have a slot.
// The two slots end up with the same name, hash and handler, which means a lookup by name gives
// F_StubMinusOne whichever of them it meets first.
KN_STARTUP_WRITTEN BuiltinImpl s_minusOneImpls[std::size(kStubMinusOneRows)];
// Each group has its own array instead of one scratch array used in turn: since Builtin_Provide
// keeps what it is given, filling a shared array for the next group would overwrite the entries of
// the group before.
KN_STARTUP_WRITTEN BuiltinImpl s_win8Impls[std::size(kWin8Rows)];
// The size follows the row table: its 21 rows give 21 slots, and a further row makes it 22 with no
// edit here. Until ProvideAll has run, the slots hold no usable name or handler.
KN_STARTUP_WRITTEN BuiltinImpl s_uwpImpls[std::size(kUwpRows)];

// Builds one handler entry per row, all with the same handler, then provides the whole table. For
// kUwpRows the first entry becomes {"uwp_livetile_tile_clear", F_UwpNotSupported, that row's
// hash}; the argument count is not copied, as it belongs to registration. N is deduced from both
// arrays, so a pair of different lengths, such as kUwpRows with its 21 rows and s_win8Impls with
// its 33 slots, does not compile. The handler is not checked in this way: passing the wrong one
// compiles and silently changes the answers of the group.
template <size_t N>
void ProvideAll(const BuiltinRow (&rows)[N], BuiltinImpl (&impls)[N], BuiltinHandler handler)
{
    // The row's hash is its name's, computed at compile time: hashing the
    // names again here would cost every start-up.
    for (size_t i = 0; i < N; ++i) impls[i] = BuiltinImpl{rows[i].name, handler, rows[i].hash};
    // Comes after the loop so that the table is complete when it is handed over. From here on the
    // array is in use by the registry and must neither be refilled with other entries nor go out
    // of scope, which is why impls is a reference to a static array and not a local one.
    Builtin_Provide(impls);
}

// Handlers written in this module for names in kVemoRows. An entry needs a row of the same
// spelling there, because the name is the only link between the two, and a misspelt name is not
// noticed by the compiler. Unlike the entries ProvideAll makes, this one names no hash and so
// leaves that member at its default. A new handler for the family is added as a second entry here
// plus a row in kVemoRows; the stub groups need no entry, as theirs are generated.
const BuiltinImpl kVemoFunctionsImpls[] = {
    {"extension_stubfunc_string", F_ExtensionStubfuncString},
};

}  // namespace

// Makes five handovers: the hand-written table first, then one generated table for each stub
// group. It covers the groups of both register routines, so it must finish before the first of
// them starts. Running it again would write the same values into the same static arrays, but would
// also hand each table to Builtin_Provide a second time. The order of the five calls does not set
// the registration order, which comes from the row tables alone.
void Vemo_ProvideBuiltins()
{
    Builtin_Provide(kVemoFunctionsImpls);
    // Covers "extension_stubfunc_real" and the two wlv_ names in that table along with the other
    // platforms' names; being in the row table is all it takes to get this handler.
    ProvideAll(kStubZeroRows, s_zeroImpls, F_StubZero);
    // Row table, handler table and handler have to be changed together. A name moved here from
    // kStubZeroRows switches its answer from 0 to -1 with no other edit, as both the table sizes
    // and the entries follow the rows.
    ProvideAll(kStubMinusOneRows, s_minusOneImpls, F_StubMinusOne);
    // From here on the groups use handlers that print. Giving this group F_StubZero instead would
    // keep the answer at 0 and only silence the console line.
    ProvideAll(kWin8Rows, s_win8Impls, F_Win8NotSupported);
    // These rows are registered by Stub_RegisterBuiltins, not by Vemo_RegisterBuiltins. Without
    // this call the uwp_ names of kUwpRows would still be registered from their rows, but with no
    // handler provided for them by this module.
    ProvideAll(kUwpRows, s_uwpImpls, F_UwpNotSupported);
}
