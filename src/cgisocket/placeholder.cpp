// Placeholder until the server link lands.
namespace cgisocket_placeholder {}
