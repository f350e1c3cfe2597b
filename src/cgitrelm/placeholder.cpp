// Placeholder until the driver lands.
namespace cgitrelm_placeholder {}
