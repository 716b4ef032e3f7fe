// The 80 COCO classes that the detector knows, in the model's class order, with the Dutch words
// that name them in a photo's name and that a user's own category may use for them.

export type Kind = "person" | "animal" | "pet" | "vehicle" | "holiday" | "party" | "food" | "thing";

export interface Word {
  one: string; // "hond"
  many: string; // "honden"
  kind: Kind;
  // Further words a category name may use for it: group nouns and synonyms, singular and plural.
  also?: string[];
}

export const COCO_LABELS = [
  "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic light",
  "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
  "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella", "handbag", "tie", "suitcase", "frisbee",
  "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard", "surfboard",
  "tennis racket", "bottle", "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple",
  "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
  "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard",
  "cell phone", "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase",
  "scissors", "teddy bear", "hair drier", "toothbrush",
];

const ANIMAL = ["dier", "dieren"];
const PET = ["huisdier", "huisdieren", ...ANIMAL];
const FARM = ["boerderij", "boerderijdieren", "vee", ...ANIMAL];
const WILD = ["wild", "safari", "dierentuin", ...ANIMAL];
const VEHICLE = ["voertuig", "voertuigen", "vervoer", "verkeer"];
const FOOD = ["eten", "voedsel", "maaltijd", "maaltijden", "fruit", "groente", "groenten"];
const SPORT = ["sport", "sporten"];
const HOUSE = ["huis", "interieur", "binnen", "wonen"];

// Names are turned into ASCII file names later, so they avoid accented letters.
export const DUTCH: Record<string, Word> = {
  "person": { one: "persoon", many: "personen", kind: "person", also: ["mens", "mensen", "portret", "portretten"] },
  "bicycle": { one: "fiets", many: "fietsen", kind: "vehicle", also: ["fietstocht", "wielrennen", ...VEHICLE] },
  "car": { one: "auto", many: "auto's", kind: "vehicle", also: ["wagen", "autootje", ...VEHICLE] },
  "motorcycle": { one: "motor", many: "motoren", kind: "vehicle", also: ["motorfiets", "motorfietsen", ...VEHICLE] },
  "airplane": { one: "vliegtuig", many: "vliegtuigen", kind: "holiday", also: ["vliegen", "luchtvaart", ...VEHICLE] },
  "bus": { one: "bus", many: "bussen", kind: "vehicle", also: VEHICLE },
  "train": { one: "trein", many: "treinen", kind: "vehicle", also: ["spoor", ...VEHICLE] },
  "truck": { one: "vrachtwagen", many: "vrachtwagens", kind: "vehicle", also: ["truck", "trucks", ...VEHICLE] },
  "boat": { one: "boot", many: "boten", kind: "holiday", also: ["schip", "schepen", "zeilen", "varen", ...VEHICLE] },
  "traffic light": { one: "verkeerslicht", many: "verkeerslichten", kind: "thing", also: ["stoplicht", "verkeer"] },
  "fire hydrant": { one: "brandkraan", many: "brandkranen", kind: "thing" },
  "stop sign": { one: "stopbord", many: "stopborden", kind: "thing", also: ["verkeersbord", "verkeer"] },
  "parking meter": { one: "parkeermeter", many: "parkeermeters", kind: "thing" },
  "bench": { one: "bankje", many: "bankjes", kind: "thing", also: ["bank"] },
  "bird": { one: "vogel", many: "vogels", kind: "pet", also: PET },
  "cat": { one: "kat", many: "katten", kind: "pet", also: ["poes", "poezen", ...PET] },
  "dog": { one: "hond", many: "honden", kind: "pet", also: ["hondje", "hondjes", ...PET] },
  "horse": { one: "paard", many: "paarden", kind: "animal", also: ["pony", "pony's", "paardrijden", ...FARM] },
  "sheep": { one: "schaap", many: "schapen", kind: "animal", also: FARM },
  "cow": { one: "koe", many: "koeien", kind: "animal", also: ["koeien", "rund", ...FARM] },
  "elephant": { one: "olifant", many: "olifanten", kind: "animal", also: WILD },
  "bear": { one: "beer", many: "beren", kind: "animal", also: WILD },
  "zebra": { one: "zebra", many: "zebra's", kind: "animal", also: WILD },
  "giraffe": { one: "giraf", many: "giraffen", kind: "animal", also: WILD },
  "backpack": { one: "rugzak", many: "rugzakken", kind: "holiday", also: ["wandelen", "trektocht"] },
  "umbrella": { one: "paraplu", many: "paraplu's", kind: "thing", also: ["parasol", "regen"] },
  "handbag": { one: "tas", many: "tassen", kind: "thing", also: ["handtas", "handtassen"] },
  "tie": { one: "stropdas", many: "stropdassen", kind: "thing" },
  "suitcase": { one: "koffer", many: "koffers", kind: "holiday", also: ["reis", "reizen", "bagage"] },
  "frisbee": { one: "frisbee", many: "frisbees", kind: "thing", also: SPORT },
  "skis": { one: "ski's", many: "ski's", kind: "holiday", also: ["ski", "skien", "wintersport", "sneeuw"] },
  "snowboard": { one: "snowboard", many: "snowboards", kind: "holiday", also: ["wintersport", "sneeuw"] },
  "sports ball": { one: "bal", many: "ballen", kind: "thing", also: ["voetbal", "balsport", ...SPORT] },
  "kite": { one: "vlieger", many: "vliegers", kind: "holiday", also: ["vliegeren"] },
  "baseball bat": { one: "knuppel", many: "knuppels", kind: "thing", also: ["honkbal", ...SPORT] },
  "baseball glove": { one: "handschoen", many: "handschoenen", kind: "thing", also: ["honkbal", ...SPORT] },
  "skateboard": { one: "skateboard", many: "skateboards", kind: "thing", also: ["skaten", ...SPORT] },
  "surfboard": { one: "surfplank", many: "surfplanken", kind: "holiday", also: ["surfen", "strand", ...SPORT] },
  "tennis racket": { one: "tennisracket", many: "tennisrackets", kind: "thing", also: ["tennis", ...SPORT] },
  "bottle": { one: "fles", many: "flessen", kind: "thing", also: ["drinken", "drank"] },
  "wine glass": { one: "wijnglas", many: "wijnglazen", kind: "party", also: ["wijn", "glas", "glazen", "borrel", "drinken"] },
  "cup": { one: "kopje", many: "kopjes", kind: "thing", also: ["kop", "koffie", "thee", "drinken"] },
  "fork": { one: "vork", many: "vorken", kind: "thing", also: ["bestek"] },
  "knife": { one: "mes", many: "messen", kind: "thing", also: ["bestek"] },
  "spoon": { one: "lepel", many: "lepels", kind: "thing", also: ["bestek"] },
  "bowl": { one: "kom", many: "kommen", kind: "thing", also: ["schaal", "schalen"] },
  "banana": { one: "banaan", many: "bananen", kind: "food", also: FOOD },
  "apple": { one: "appel", many: "appels", kind: "food", also: FOOD },
  "sandwich": { one: "broodje", many: "broodjes", kind: "food", also: ["boterham", "boterhammen", "lunch", ...FOOD] },
  "orange": { one: "sinaasappel", many: "sinaasappels", kind: "food", also: FOOD },
  "broccoli": { one: "broccoli", many: "broccoli", kind: "food", also: FOOD },
  "carrot": { one: "wortel", many: "wortels", kind: "food", also: FOOD },
  "hot dog": { one: "hotdog", many: "hotdogs", kind: "food", also: FOOD },
  "pizza": { one: "pizza", many: "pizza's", kind: "food", also: FOOD },
  "donut": { one: "donut", many: "donuts", kind: "food", also: ["snoep", "gebak", ...FOOD] },
  "cake": { one: "taart", many: "taarten", kind: "party", also: ["gebak", "verjaardag", "verjaardagen", ...FOOD] },
  "chair": { one: "stoel", many: "stoelen", kind: "thing", also: ["meubel", "meubels", ...HOUSE] },
  "couch": { one: "bank", many: "banken", kind: "thing", also: ["zitbank", "meubel", "meubels", ...HOUSE] },
  "potted plant": { one: "plant", many: "planten", kind: "thing", also: ["kamerplant", "kamerplanten", ...HOUSE] },
  "bed": { one: "bed", many: "bedden", kind: "thing", also: ["slaapkamer", ...HOUSE] },
  "dining table": { one: "tafel", many: "tafels", kind: "thing", also: ["eettafel", "diner", ...HOUSE] },
  "toilet": { one: "toilet", many: "toiletten", kind: "thing", also: ["wc", "badkamer", ...HOUSE] },
  "tv": { one: "televisie", many: "televisies", kind: "thing", also: ["tv", "scherm", ...HOUSE] },
  "laptop": { one: "laptop", many: "laptops", kind: "thing", also: ["computer", "computers", "werk"] },
  "mouse": { one: "muis", many: "muizen", kind: "thing", also: ["computer", "computers"] },
  "remote": { one: "afstandsbediening", many: "afstandsbedieningen", kind: "thing" },
  "keyboard": { one: "toetsenbord", many: "toetsenborden", kind: "thing", also: ["computer", "computers"] },
  "cell phone": { one: "telefoon", many: "telefoons", kind: "thing", also: ["mobiel", "mobieltje", "smartphone"] },
  "microwave": { one: "magnetron", many: "magnetrons", kind: "thing", also: ["keuken"] },
  "oven": { one: "oven", many: "ovens", kind: "thing", also: ["keuken", "bakken"] },
  "toaster": { one: "broodrooster", many: "broodroosters", kind: "thing", also: ["keuken"] },
  "sink": { one: "gootsteen", many: "gootstenen", kind: "thing", also: ["wastafel", "keuken"] },
  "refrigerator": { one: "koelkast", many: "koelkasten", kind: "thing", also: ["keuken"] },
  "book": { one: "boek", many: "boeken", kind: "thing", also: ["lezen", "bibliotheek"] },
  "clock": { one: "klok", many: "klokken", kind: "thing", also: ["uurwerk"] },
  "vase": { one: "vaas", many: "vazen", kind: "thing", also: ["bloemen"] },
  "scissors": { one: "schaar", many: "scharen", kind: "thing" },
  "teddy bear": { one: "knuffelbeer", many: "knuffelberen", kind: "thing", also: ["knuffel", "knuffels", "speelgoed", "teddybeer"] },
  "hair drier": { one: "haardroger", many: "haardrogers", kind: "thing", also: ["fohn"] },
  "toothbrush": { one: "tandenborstel", many: "tandenborstels", kind: "thing", also: ["badkamer"] },
};

export const NUMBER_WORDS = [
  "nul", "een", "twee", "drie", "vier", "vijf", "zes", "zeven", "acht", "negen", "tien", "elf", "twaalf",
];
