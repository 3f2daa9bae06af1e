#pragma once

// The application's view of the engine, derived from the engine's console lines.
// Plain enum class: equatable, and std::hash / qHash work on it as a key.
enum class AppState { loading, idle, recording, processing, stopped };
