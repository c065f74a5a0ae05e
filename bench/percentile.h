#pragma once

#include <QList>

#include <algorithm>

// The nearest-rank value below which `percent` of the samples lie (50: the
// median, 100: the largest); 0 without samples.
inline double percentile(QList<double> samples, int percent)
{
	if (samples.isEmpty())
		return 0;
	std::sort(samples.begin(), samples.end());
	return samples[std::min<int>(samples.size() - 1, samples.size() * percent / 100)];
}
