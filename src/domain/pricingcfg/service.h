#pragma once
namespace velmora::pricingcfg {}
