#pragma once

// obs-websocket's in-process plug-in API: a procedure handler that obs-websocket
// publishes on libobs's global handler. OBS does not install a header for it, so
// this is our own. Every source file that includes it keeps its own cached
// handler, looked up on first use and again on each use while it is missing.
//
// Only JSON text produced by a serializer may reach "call_request": obs-websocket
// aborts the whole process on request data that is not JSON.

#include <obs.h>

#include <stdint.h>

struct obs_websocket_request_response {
	unsigned int status_code;
	char *comment;
	char *response_data;
};

typedef void (*obs_websocket_event_callback_function)(uint64_t eventType, const char *eventName,
						      const char *eventData, void *privateData);

struct obs_websocket_event_callback {
	obs_websocket_event_callback_function callback;
	void *priv_data;
};

[[maybe_unused]] static proc_handler_t *obs_websocket_ph = nullptr;

// Asks obs-websocket afresh, without the cache.
static inline proc_handler_t *obs_websocket_api_lookup()
{
	proc_handler_t *handler = nullptr;
	calldata_t data = {};
	if (proc_handler_call(obs_get_proc_handler(), "obs_websocket_api_get_ph", &data))
		handler = static_cast<proc_handler_t *>(calldata_ptr(&data, "ph"));
	calldata_free(&data);
	return handler;
}

static inline proc_handler_t *obs_websocket_api_handler()
{
	if (obs_websocket_ph)
		return obs_websocket_ph;
	obs_websocket_ph = obs_websocket_api_lookup();
	if (!obs_websocket_ph)
		blog(LOG_DEBUG, "[obs-websocket-api] obs-websocket's plug-in API is not available");
	return obs_websocket_ph;
}

// Returns null when the API is not available; otherwise the caller frees the
// response with obs_websocket_request_response_free.
static inline obs_websocket_request_response *obs_websocket_call_request(const char *requestType,
									  obs_data_t *requestData = nullptr)
{
	proc_handler_t *handler = obs_websocket_api_handler();
	if (!handler)
		return nullptr;
	calldata_t data = {};
	calldata_set_string(&data, "request_type", requestType);
	calldata_set_string(&data, "request_data", requestData ? obs_data_get_json(requestData) : "{}");
	proc_handler_call(handler, "call_request", &data);
	auto *response = static_cast<obs_websocket_request_response *>(calldata_ptr(&data, "response"));
	calldata_free(&data);
	return response;
}

static inline void obs_websocket_request_response_free(obs_websocket_request_response *response)
{
	if (!response)
		return;
	bfree(response->comment);
	bfree(response->response_data);
	bfree(response);
}

static inline bool obs_websocket_event_callback_call(const char *procedure,
						     obs_websocket_event_callback_function callback,
						     void *privateData)
{
	proc_handler_t *handler = obs_websocket_api_handler();
	if (!handler)
		return false;
	obs_websocket_event_callback entry = {callback, privateData};
	calldata_t data = {};
	calldata_set_ptr(&data, "callback", &entry);
	bool success = proc_handler_call(handler, procedure, &data) && calldata_bool(&data, "success");
	calldata_free(&data);
	return success;
}

static inline bool obs_websocket_register_event_callback(obs_websocket_event_callback_function callback,
							 void *privateData)
{
	return obs_websocket_event_callback_call("register_event_callback", callback, privateData);
}

static inline bool obs_websocket_unregister_event_callback(obs_websocket_event_callback_function callback,
							   void *privateData)
{
	return obs_websocket_event_callback_call("unregister_event_callback", callback, privateData);
}
