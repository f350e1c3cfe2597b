// Placeholder until the platform layer lands.
namespace platform_placeholder {}
