// Audio meters: the inputs' levels and the program mix's peaks, published
// every 100 ms.

#include "control-bridge-internal.h"

using namespace bridge;

// Levels arrive through two callbacks and leave in one message. Each input's OBS volume meter
// writes to its own Meter under that Meter's lock, while the program mix's peaks go into two
// atomics. refreshMeters keeps the set of meters in step with the audio inputs that refresh()
// found, and publishMeters reads both stores.
Meter::~Meter()
{
	// The callback goes first, because OBS holds this object's raw pointer as its parameter.
	if (volmeter) {
		obs_volmeter_remove_callback(volmeter, Meter::update, this);
		obs_volmeter_destroy(volmeter);
	}
}

void Meter::update(void *param, const float[MAX_AUDIO_CHANNELS], const float peak[MAX_AUDIO_CHANNELS],
		   const float[MAX_AUDIO_CHANNELS])
{
	auto *meter = static_cast<Meter *>(param);
	QJsonArray fresh;
	for (int channel = 0; channel < 2; ++channel) {
		const float db = peak[channel];
		// Decibels become a linear factor: -20 dB gives 0.1 and 0 dB gives 1. Silence arrives as
		// minus infinity and gives 0.
		const double level = std::isfinite(db) ? std::pow(10.0, double(db) / 20.0) : 0.0;
		fresh.append(QJsonArray{level, level, level});
	}
	std::lock_guard<std::mutex> guard(meter->lock);
	meter->levels = fresh;
}

void Bridge::programMeter(void *param, size_t, struct audio_data *data)
{
	auto *bridge = static_cast<Bridge *>(param);
	float peaks[2] = {0.0f, 0.0f};
	for (int channel = 0; channel < 2; ++channel) {
		const auto *samples = reinterpret_cast<const float *>(data->data[channel]);
		// A channel without data keeps its peak of 0.
		if (!samples)
			continue;
		for (uint32_t frame = 0; frame < data->frames; ++frame) {
			const float magnitude = std::fabs(samples[frame]);
			if (peaks[channel] < magnitude)
				peaks[channel] = magnitude;
		}
	}
	bridge->programLeft.store(peaks[0]);
	bridge->programRight.store(peaks[1]);
}

void Bridge::refreshMeters(const QJsonArray &audioInputs)
{
	QSet<QString> names;
	for (const QJsonValue &entry : audioInputs)
		names.insert(str(entry.toObject(), "name"));

	for (auto it = meters.begin(); it != meters.end();) {
		if (names.contains(it.key()))
			++it;
		else
			it = meters.erase(it);
	}

	for (const QString &name : names) {
		if (meters.contains(name))
			continue;
		OBSSourceAutoRelease source = obs_get_source_by_name(name.toUtf8().constData());
		if (!source)
			continue;
		auto meter = std::make_shared<Meter>();
		meter->inputName = name;
		meter->volmeter = obs_volmeter_create(OBS_FADER_LOG);
		// If attaching fails, the Meter is not stored and its destructor frees the volmeter; the
		// next refresh tries again.
		if (meter->volmeter && obs_volmeter_attach_source(meter->volmeter, source)) {
			obs_volmeter_add_callback(meter->volmeter, Meter::update, meter.get());
			meters.insert(name, meter);
		}
	}
}

void Bridge::publishMeters()
{
	QJsonArray inputs;
	for (const auto &meter : meters) {
		std::lock_guard<std::mutex> guard(meter->lock);
		inputs.append(QJsonObject{{"inputName", meter->inputName}, {"inputLevelsMul", meter->levels}});
	}
	const double left = programLeft.load();
	const double right = programRight.load();
	inputs.append(QJsonObject{{"inputName", programMeterName},
				  {"inputLevelsMul", QJsonArray{QJsonArray{left}, QJsonArray{right}}}});
	transport.publish("meters", QJsonObject{{"inputs", inputs}});
}
