#pragma once

// Identity every mode sets on its application object before the event log opens.
inline constexpr char kApplicationName[] = "Brallenvox";
inline constexpr char kApplicationVersion[] = "6.2.1";
